// Acting on the application's links: completing a sign-in and opening a tool
// in the builder chat with a request to fix an error.
import { useStore } from "./store";
import { UiLog } from "../uiLog";
import { fixRequest, isToolId, parseDeepLink } from "./deepLinks";
import { errorText } from "../../shared/errorText";

export interface RouteHooks {
  // A sign-in completion failed, with its error text.
  onAuthFailure?(error: string): void;
}

async function openErrorLink(tool: string, error: string): Promise<void> {
  const s = useStore.getState();
  const request = fixRequest(error);
  if (s.currentView === "generate" && (s.activeWorkspaceId === tool || s.currentTool?.workspaceId === tool)) {
    s.setPrefillInput(request);
    return;
  }
  s.clearMessages();
  await s.loadAllTools();
  const after = useStore.getState();
  const saved = after.savedTools.find((t) => t.id === tool || t.workspaceId === tool);
  if (saved) after.startToolEdit(saved);
  else if (isToolId(tool)) after.setActiveWorkspaceId(tool);
  else return;
  after.setCurrentView("generate");
  after.setPrefillInput(request);
}

export async function routeDeepLinks(addresses: readonly string[], hooks: RouteHooks = {}): Promise<void> {
  for (const address of addresses) {
    const parsed = parseDeepLink(address);
    if (!parsed.ok) {
      UiLog.error("DEEP LINK", "Failed to parse URL: " + parsed.error);
      continue;
    }
    const action = parsed.action;
    if (action.kind === "auth") {
      UiLog.info("AUTH", "Received auth callback with code");
      try {
        await useStore.getState().handleAuthCallback(action.code);
        UiLog.info("AUTH", "Successfully authenticated");
      } catch (e) {
        UiLog.error("AUTH", "Authentication failed: " + errorText(e));
        hooks.onAuthFailure?.(errorText(e));
      }
    } else if (action.kind === "error") {
      await openErrorLink(action.tool, action.error);
    }
  }
}
