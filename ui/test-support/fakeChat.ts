// A stand-in for the app store's chat part and for the core, recording what the chat does.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { WorkspaceToolFile } from "../shared/commands";
import type { ChatStoreView, CorePort, LogPort, RunArgs, RunCommand, SavedTool } from "../main/chat/chatPorts";
import type { ChatMessage } from "../main/chat/streamTypes";

export interface RecordedEvent {
  event: "claude:session-started" | "claude:stream" | "claude:session-ended";
  // Recorded JSON as the core sent it; the tests read into it freely.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  payload: any;
}

export function loadRun(name: string): RecordedEvent[] {
  const text = readFileSync(resolve(__dirname, "../../tests/fixtures/chat_runs", name + ".jsonl"), "utf8");
  return text
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => JSON.parse(l) as RecordedEvent);
}

export type FakeState = Omit<
  ChatStoreView,
  | "addMessage"
  | "setSessionId"
  | "setIsPlanMode"
  | "setPlanComplete"
  | "setCurrentTool"
  | "saveTool"
  | "getWorkspacePath"
  | "executeWithTokenRefresh"
  | "sendAnalyticsEvent"
> & { planComplete: boolean };

export function fakeChat(initial: Partial<FakeState> = {}) {
  const state: FakeState = {
    messages: [],
    selectedSoftware: "blender",
    sessionId: null,
    activeWorkspaceId: "ws-1",
    isEditingTool: false,
    isPlanMode: true,
    currentTool: null,
    lastPlan: null,
    claudeMode: "byok",
    planComplete: false,
    ...initial,
  };
  const saved: { workspaceId: string; tool: SavedTool }[] = [];
  const analytics: { category: string; data: Record<string, unknown> }[] = [];
  const runs: { command: RunCommand; args: RunArgs }[] = [];
  const logs: string[] = [];
  let bearer: string | null = "bearer-1";
  let runFailure: unknown = null;
  let pathFailure: unknown = null;
  let toolFile: WorkspaceToolFile | Error | string = { code: "print(1)\n", name: "Generated Tool", description: "From file", filename: "tool.py" };

  const store: ChatStoreView = {
    ...state,
    addMessage: (m: ChatMessage) => {
      state.messages = [...state.messages, m];
    },
    setSessionId: (id) => {
      state.sessionId = id;
    },
    setIsPlanMode: (flag) => {
      state.isPlanMode = flag;
      state.planComplete = false;
      state.lastPlan = null;
    },
    setPlanComplete: (flag, plan) => {
      state.planComplete = flag;
      state.lastPlan = plan ? plan : null;
    },
    setCurrentTool: (tool) => {
      state.currentTool = tool;
    },
    saveTool: async (workspaceId, tool) => {
      saved.push({ workspaceId, tool });
      return "/tools/" + workspaceId + "/tool.py";
    },
    getWorkspacePath: async (id) => {
      if (pathFailure !== null) throw pathFailure;
      return "/tools/" + id;
    },
    executeWithTokenRefresh: async (call) => {
      if (bearer === null) throw "NOT_AUTHENTICATED";
      return call(bearer);
    },
    sendAnalyticsEvent: (category, data) => {
      analytics.push({ category, data });
    },
  };
  // The store view always reads the current state.
  const view = (): ChatStoreView => Object.assign(store, state);

  const core: CorePort = {
    run: async (command, args) => {
      runs.push({ command, args });
      if (runFailure !== null) throw runFailure;
      return null;
    },
    readWorkspaceTool: async () => {
      if (toolFile instanceof Error || typeof toolFile === "string") throw toolFile;
      return toolFile;
    },
  };
  const log: LogPort = {
    info: (c, m) => logs.push("info " + c + " " + m),
    warn: (c, m) => logs.push("warn " + c + " " + m),
    error: (c, m) => logs.push("error " + c + " " + m),
  };
  return {
    state,
    store: view,
    core,
    log,
    saved,
    analytics,
    runs,
    logs,
    setBearer: (b: string | null) => (bearer = b),
    failRun: (e: unknown) => (runFailure = e),
    failPath: (e: unknown) => (pathFailure = e),
    setToolFile: (f: WorkspaceToolFile | Error | string) => (toolFile = f),
  };
}
