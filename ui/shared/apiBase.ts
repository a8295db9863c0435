import { call } from "./commands";

let cached: Promise<string> | null = null;

// The service API base address: asked of the core once per window.
export function getApiBaseUrl(): Promise<string> {
  if (!cached) {
    cached = call("get_api_base_url");
    cached.catch(() => {
      cached = null; // a failed ask is not kept
    });
  }
  return cached;
}

export function resetApiBaseUrl(): void {
  cached = null;
}
