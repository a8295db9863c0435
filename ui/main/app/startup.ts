// The main window's start-up: dependency setup, then the chain of steps that
// restore the user's state, each step after the one before; none stops it.
import { call } from "../../shared/commands";
import { platformName } from "../../shared/ipc";
import { useStore } from "./store";
import { UiLog } from "../uiLog";
import { errorText } from "../../shared/errorText";
import { appVersion } from "./native";
import { runWeeklyUpdateCheck } from "./updates";

export interface InstallOverlay {
  setInstalling(flag: boolean): void;
  setStatus(text: string): void;
  setError(text: string | null): void;
}

// A line of the installer's output as a status text: its terminal colour
// codes left out, and of a line rewritten with carriage returns the last
// state; empty when nothing is left to show.
export function installerStatusLine(line: string): string {
  // eslint-disable-next-line no-control-regex
  const plain = line.replace(/\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07/g, "");
  const parts = plain.split("\r").map((p) => p.trim()).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : "";
}

export const INSTALLED_BUT_MISSING =
  "Installation completed but Claude Code was not found. Please restart the application.";

// The frame's own name for the operating system, never the browser's data.
export const onWindows = () => platformName() === "windows";

export async function setupDependencies(overlay: InstallOverlay): Promise<void> {
  try {
    let gitBashPath: string | undefined;
    if (onWindows()) {
      UiLog.info("SETUP", "Checking if Git is installed");
      if (!(await call("check_git_installed", {}))) {
        UiLog.info("SETUP", "Installing portable Git");
        overlay.setInstalling(true);
        overlay.setStatus("Installing Git...");
        gitBashPath = await call("install_portable_git", {});
        UiLog.info("SETUP", "Portable Git installed at: " + gitBashPath);
      }
    }
    UiLog.info("SETUP", "Checking if Claude Code is installed");
    if (await call("check_claude_installed", {})) {
      UiLog.info("SETUP", "Claude Code is already installed");
      return;
    }
    UiLog.info("SETUP", "Installing Claude Code");
    overlay.setInstalling(true);
    overlay.setStatus("Installing Claude Code...");
    const output = await call("install_claude_code", gitBashPath === undefined ? {} : { gitBashPath });
    UiLog.info("SETUP", "Claude Code installation successful");
    UiLog.info("SETUP", output);
    if (!(await call("check_claude_installed", {}))) overlay.setError(INSTALLED_BUT_MISSING);
  } catch (e) {
    UiLog.error("SETUP", "Dependency setup failed: " + errorText(e));
    overlay.setError(errorText(e));
  } finally {
    overlay.setInstalling(false);
  }
}

async function trackAppLaunch(): Promise<void> {
  try {
    const version = await appVersion();
    const platform = platformName();
    let claudePath = "";
    try {
      claudePath = await call("get_claude_binary_path", {});
    } catch (e) {
      UiLog.warn("ANALYTICS", "Failed to get claude path: " + errorText(e));
    }
    await useStore
      .getState()
      .sendAnalyticsEvent("app_launch", { version, platform, timestamp: Date.now(), claudePath });
    UiLog.info("ANALYTICS", "App launch tracked - version: " + version + ", platform: " + platform);
  } catch (e) {
    UiLog.error("ANALYTICS", "Failed to track app launch: " + errorText(e));
  }
}

export const LATER_STEPS_DELAY_MS = 2000;

export async function runStartupChain(overlay: InstallOverlay): Promise<void> {
  const store = () => useStore.getState();
  await setupDependencies(overlay);
  await store().checkAuthStatus();
  await store().getClaudeMode();
  try {
    await call("sync_config_to_store", {});
  } catch (e) {
    console.error("Failed to sync config to store:", e);
  }
  await store().checkFirstRun();
  await store().initializeSettings();
  await trackAppLaunch();
  await new Promise((r) => setTimeout(r, LATER_STEPS_DELAY_MS));
  void runWeeklyUpdateCheck();
  await store().loadAllTools();
  await store().checkClonedToolUpdates();
}
