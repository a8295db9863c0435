// The settings window's entry.
import { lazy, Suspense } from "react";
import { mount } from "../shared/mount";

const SettingsRoot = lazy(() => import("./SettingsRoot"));

mount(
  <Suspense fallback={null}>
    <SettingsRoot />
  </Suspense>,
);
