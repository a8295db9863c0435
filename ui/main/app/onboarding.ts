// Whether a newly signed-in user still has the first-run steps before them:
// no analytics choice stored yet, or no Claude mode stored.
import { StoreFileService } from "../../shared/storeFile";
import { useStore } from "../../shared/store";

async function storedMode(): Promise<string | null> {
  try {
    const settings = (await StoreFileService.getSettings()) as { claudeMode?: unknown } | null | undefined;
    const mode = settings && typeof settings === "object" ? settings.claudeMode : undefined;
    return typeof mode === "string" && mode !== "" ? mode : null;
  } catch {
    return null;
  }
}

export async function needsOnboarding(): Promise<boolean> {
  const [firstRun, mode] = await Promise.all([useStore.getState().checkFirstRun(), storedMode()]);
  return firstRun || mode === null;
}
