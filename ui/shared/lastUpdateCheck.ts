// The page-local time of the last successful update check, shared by both
// windows: the main window's weekly check counts from it.
export const LAST_UPDATE_CHECK_KEY = "lastUpdateCheck";

export function readLastUpdateCheck(): string | null {
  try {
    return localStorage.getItem(LAST_UPDATE_CHECK_KEY);
  } catch {
    return null;
  }
}

export function recordUpdateCheck(now: Date = new Date()): void {
  try {
    localStorage.setItem(LAST_UPDATE_CHECK_KEY, now.toISOString());
  } catch (e) {
    console.error("Failed to record the update check:", e);
  }
}
