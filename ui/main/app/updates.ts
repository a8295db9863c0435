// The weekly update check of the main window, with its native questions.
import { call } from "../../shared/commands";
import { errorText } from "../../shared/errorText";
import { ask, message } from "./native";
import { readLastUpdateCheck, recordUpdateCheck } from "../../shared/lastUpdateCheck";
import { isUpdateCheckDue, updateQuestion } from "./updateCheck";

export async function installUpdate(): Promise<void> {
  try {
    await call("download_and_install_update", {});
    if (await ask("Restart the application to apply the update?", "Update Complete", "info")) {
      await call("restart_app", {});
    }
  } catch (e) {
    console.error("Failed to download and install update:", e);
    await message("Failed to download update: " + errorText(e), "Update Error", "error").catch(() => {});
  }
}

export async function runWeeklyUpdateCheck(now: () => Date = () => new Date()): Promise<void> {
  if (!isUpdateCheckDue(readLastUpdateCheck(), now())) return;
  let version: string | null;
  try {
    version = await call("check_for_updates", {});
    recordUpdateCheck(now());
  } catch (e) {
    console.error("Failed to check for updates:", e);
    return;
  }
  if (!version) return;
  if (await ask(updateQuestion(version), "Update Available", "info").catch(() => false)) await installUpdate();
}
