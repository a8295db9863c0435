import { QueryClient } from "@tanstack/react-query";

// Core commands never need the network, so by default queries and mutations
// run whatever the web view thinks of it; only requests of the cloud service
// (the library) wait for the network, by spreading CLOUD_REQUEST into their options.
export const CLOUD_REQUEST = { networkMode: "online" } as const;

// The window's query cache and the application's defaults.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 60_000,
        gcTime: 300_000,
        retry: 1,
        retryDelay: 1000,
        refetchOnWindowFocus: false,
        refetchOnReconnect: true,
        networkMode: "always",
      },
      mutations: {
        retry: 1,
        networkMode: "always",
      },
    },
  });
}

export const queryClient = createQueryClient();
