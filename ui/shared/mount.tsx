// Renders a window's root into #root inside the window's query cache.
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "./queryClient";
import "./style.css";

export function mount(root: ReactNode): void {
  const element = document.getElementById("root");
  if (!element) throw new Error("The page has no #root element");
  createRoot(element).render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>{root}</QueryClientProvider>
    </StrictMode>,
  );
}
