// The conversation with the agent: its messages, session and plan, and the
// start of an edit of a saved tool.
import { nonEmpty } from "../../../shared/text";
import type { ChatActions, ChatState, SetStore } from "./types";

export function initialChatState(): ChatState {
  return {
    isPlanMode: true,
    isEditingTool: false,
    planComplete: false,
    lastPlan: null,
    messages: [],
    sessionId: null,
    prefillInput: null,
  };
}

export function chatSlice(set: SetStore): ChatState & ChatActions {
  return {
    ...initialChatState(),
    setSessionId: (sessionId) => set({ sessionId }),
    setPrefillInput: (prefillInput) => set({ prefillInput }),
    setIsPlanMode: (isPlanMode) => set({ isPlanMode, planComplete: false, lastPlan: null }),
    setPlanComplete: (planComplete, plan) => set({ planComplete, lastPlan: nonEmpty(plan) ? plan : null }),
    addMessage: (message) => set((s) => ({ messages: [...s.messages, message] })),
    clearMessages: () =>
      set((s) => ({
        messages: [],
        sessionId: null,
        isEditingTool: false,
        ...(s.isRollingBack ? {} : { currentTool: null, activeWorkspaceId: null }),
      })),
    startToolEdit: (tool) =>
      set({
        messages: [],
        sessionId: null,
        currentTool: tool,
        activeWorkspaceId: tool.workspaceId ?? null,
        selectedSoftware: tool.softwareType,
        currentView: "generate",
        isEditingTool: true,
        isPlanMode: false,
      }),
  };
}
