// The main window's entry (mainEntry): AppRoot inside the window's query cache.
import { lazy, Suspense } from "react";
import { mount } from "../shared/mount";
import "../shared/library/register";

// The window's screens load with the root, apart from the entry's own code.
const AppRoot = lazy(() => import("./app/AppRoot"));

export function mainEntry(): void {
  mount(
    <Suspense fallback={null}>
      <AppRoot />
    </Suspense>,
  );
}

mainEntry();
