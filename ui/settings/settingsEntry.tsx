import { lazy, Suspense } from "react";
import { mount } from "../shared/mount";

// The page's code loads with it, apart from the entry's own.
const SettingsPage = lazy(() => import("./SettingsPage"));

// The settings window's root: the page inside the window's own query cache.
export function settingsEntry(): void {
  mount(
    <Suspense fallback={null}>
      <SettingsPage />
    </Suspense>,
  );
}
