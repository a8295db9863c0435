// Renders a piece of the settings window inside its own query cache, with the
// application's defaults but short retry pauses.
import { QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { createQueryClient } from "../shared/queryClient";

export function renderWithCache(ui: ReactNode) {
  const client = createQueryClient();
  const defaults = client.getDefaultOptions();
  client.setDefaultOptions({
    queries: { ...defaults.queries, retryDelay: 10 },
    mutations: { ...defaults.mutations, retryDelay: 10 },
  });
  return render(<QueryClientProvider client={client}>{ui}</QueryClientProvider>);
}

// A promise settled from outside, for holding a command open.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
