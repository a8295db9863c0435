import { QueryClientProvider } from "@tanstack/react-query";
import { createRoot } from "react-dom/client";
import { queryClient } from "./services";
import { SettingsPage } from "./SettingsPage";

// The settings window's root: its own query cache around the page.
export function settingsEntry(container: HTMLElement = document.getElementById("root")!) {
  createRoot(container).render(
    <QueryClientProvider client={queryClient}>
      <SettingsPage />
    </QueryClientProvider>,
  );
}
