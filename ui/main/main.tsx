// The main window's entry: AppRoot inside the window's query cache.
import { QueryClientProvider } from "@tanstack/react-query";
import { createRoot } from "react-dom/client";
import { queryClient } from "../shared/queryClient";
import "../shared/style.css";
import { AppRoot } from "./app/AppRoot";

export function mainEntry(root: HTMLElement = document.getElementById("root")!): void {
  createRoot(root).render(
    <QueryClientProvider client={queryClient}>
      <AppRoot />
    </QueryClientProvider>,
  );
}

mainEntry();
