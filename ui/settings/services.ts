// What the settings window takes from the shared front end, and the few
// helpers of its own.
import type { ClaudeMode } from "../shared/commands";
import type { EventTable } from "../shared/contract";
import { emit, events, listen, type UnlistenFn } from "../shared/ipc";
import { openUrl } from "../shared/opener";
export { call } from "../shared/commands";
export { findSoftwareLoaderStatus, useInstallLoader, useLoaderStatus, useUninstallLoader } from "../shared/loaderStatus";
export { APP_VERSION } from "../shared/version";

// Tells every window that the mode changed; the main window reads it again.
export function emitModeChanged(mode: ClaudeMode): Promise<void> {
  return emit(events.claudeModeChanged, mode);
}

// The core's word on a running update download, sent to every window.
export type DownloadProgress = EventTable["updater:download-progress"];
export function onDownloadProgress(handler: (p: DownloadProgress) => void): Promise<UnlistenFn> {
  return listen(events.updaterDownloadProgress, (e) => handler(e.payload));
}

// Opens a page in the system browser; a refusal only reaches the console.
export async function openPage(url: string): Promise<void> {
  try {
    await openUrl(url);
  } catch (e) {
    console.error("Failed to open URL:", e);
  }
}

export { recordUpdateCheck } from "../shared/lastUpdateCheck";
