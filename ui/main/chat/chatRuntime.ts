// The chat's run state wired to the app store, the core and the log: one run
// controller for the window, listening to the run events for the window's life
// (a run that ends while another view is shown still saves its tool).
import { useStore as useZustand } from "zustand";
import { call } from "../../shared/commands";
import { bridgeIdentity, events, listen, platformName } from "../../shared/ipc";
import { executeWithTokenRefresh, useStore } from "../app/store";
import { APP_VERSION } from "../../shared/version";
import { UiLog } from "../uiLog";
import type { ChatStoreView, CorePort } from "./chatPorts";
import { createRunController, type RunController, type RunViewState } from "./runController";

// The app store as the chat's logic sees it: its state now, its actions, and the token-refresh wrapper.
export function storeView(): ChatStoreView {
  return { ...useStore.getState(), executeWithTokenRefresh };
}

export const core: CorePort = {
  run: (command, args) => call(command, args),
  readWorkspaceTool: (workspaceId, softwareType) => call("read_workspace_tool", { workspaceId, softwareType }),
};

export const appInfo = { version: APP_VERSION, platform: platformName() };

export const chatRuns: RunController = createRunController({ store: storeView, core, log: UiLog, app: appInfo });

export function useRunView<T>(selector: (s: RunViewState) => T): T {
  return useZustand(chatRuns.view, selector);
}

let listening: Promise<void> | null = null;
let listeningTo: unknown = null;

/** Registers the run-event listeners once for the window (again only when its bridge was replaced). */
export function ensureRunListeners(): Promise<void> {
  const bridge = bridgeIdentity();
  if (bridge !== listeningTo) listening = null;
  listeningTo = bridge;
  listening ??= (async () => {
    await listen(events.claudeSessionStarted, (e) => chatRuns.onStarted(e.payload));
    await listen(events.claudeStream, (e) => chatRuns.onStream(e.payload));
    await listen(events.claudeSessionEnded, (e) => void chatRuns.onEnded(e.payload));
  })().catch((e) => {
    listening = null;
    console.error("Failed to listen to agent runs:", e);
  });
  return listening;
}

// A new chat or another tool starts without the former plan card and backups list.
let resetting = false;
export function ensureChatResets(): void {
  if (resetting) return;
  resetting = true;
  useStore.subscribe((s, prev) => {
    if (s.isRollingBack) return;
    const otherTool = s.activeWorkspaceId !== prev.activeWorkspaceId;
    const chatCleared = s.messages.length === 0 && prev.messages.length > 0;
    if ((otherTool || chatCleared) && (s.planComplete || s.lastPlan !== null)) s.setPlanComplete(false, null);
    // The panel reloads the list only when the tool changes, so only then is it emptied.
    if (otherTool && s.toolVersions.length > 0) useStore.setState({ toolVersions: [] });
  });
}
