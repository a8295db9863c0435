import { plugin } from "./ipc";

// Opens an address with the system's handler (web addresses in the browser).
export async function openUrl(url: string): Promise<void> {
  await plugin("plugin:opener|open_url", { url });
}
