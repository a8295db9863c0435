// Renders a window's root into #root inside the window's query cache.
import { StrictMode, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "./queryClient";
import "./style.css";

export function mount(root: ReactNode): void {
  const element = document.getElementById("root");
  if (!element) throw new Error("The page has no #root element");
  // The first screen is rendered while the entry script runs, so that the
  // page's first frame already shows it: a frame drawn empty delays the next
  // one by the compositor's start (hundreds of milliseconds in software).
  flushSync(() =>
    createRoot(element).render(
      <StrictMode>
        <QueryClientProvider client={queryClient}>{root}</QueryClientProvider>
      </StrictMode>,
    ),
  );
}
