// Whether a newly signed-in user still has the first-run steps before them:
// no analytics choice stored yet, or no Claude mode stored.
import { StoreFileService } from "../../shared/storeFile";
import { useStore } from "./store";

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

/**
 * The first-run steps of a newly signed-in user: resolves true when the
 * prompt is to open. The Claude mode gets its default "managed" only when
 * none is stored, in one operation of the store: a mode chosen while these
 * reads were on their way (in the settings window, say) is kept.
 */
export async function beginOnboarding(): Promise<boolean> {
  if (!(await needsOnboarding())) return false;
  try {
    const mode = await StoreFileService.settingDefault("claudeMode", "managed");
    if (mode === "managed" || mode === "byok") useStore.setState({ claudeMode: mode });
  } catch {
    // the prompt opens all the same
  }
  return true;
}
