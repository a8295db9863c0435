// What the settings window takes from the shared front end, and the few
// helpers of its own.
import type { ClaudeMode } from "../shared/commands";
import { emit, listen, type UnlistenFn } from "../shared/ipc";
import { openUrl } from "../shared/opener";
export { call } from "../shared/commands";
export { findSoftwareLoaderStatus, useInstallLoader, useLoaderStatus, useUninstallLoader } from "../shared/loaderStatus";
export { APP_VERSION } from "../shared/version";

export const MODE_CHANGED = "claude:mode-changed";

// Tells every window that the mode changed; the main window reads it again.
export function emitModeChanged(mode: ClaudeMode): Promise<void> {
  return emit(MODE_CHANGED, mode);
}

// The core's word on a running update download, sent to every window.
export const DOWNLOAD_PROGRESS = "updater:download-progress";
export interface DownloadProgress {
  received: number;
  total: number;
  percent: number;
}
export function onDownloadProgress(handler: (p: DownloadProgress) => void): Promise<UnlistenFn> {
  return listen<DownloadProgress>(DOWNLOAD_PROGRESS, (e) => handler(e.payload));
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
