// The main window's entry.
import { lazy, Suspense } from "react";
import { mount } from "../shared/mount";
import "../shared/library/register";

// The window's screens load with the root, apart from the entry's own code.
const AppRoot = lazy(() => import("./AppRoot"));

mount(
  <Suspense fallback={null}>
    <AppRoot />
  </Suspense>,
);
