// When the weekly update check is due.

export const LAST_UPDATE_CHECK_KEY = "lastUpdateCheck";
const DAY_MS = 24 * 60 * 60 * 1000;

// Due when no earlier check is known (a value that does not read as a time
// counts as none) or when seven whole days have passed since it.
export function isUpdateCheckDue(lastUpdateCheck: string | null | undefined, now: Date): boolean {
  if (lastUpdateCheck == null || lastUpdateCheck === "") return true;
  const last = Date.parse(lastUpdateCheck);
  if (Number.isNaN(last)) return true;
  return Math.floor((now.getTime() - last) / DAY_MS) >= 7;
}

export function updateQuestion(version: string): string {
  return "Update v" + version + " is available!\n\nWould you like to download and install it now?";
}
