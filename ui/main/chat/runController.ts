// One agent run from its start to its end: the run list, the values captured
// from the stream, the chat messages they add, and saving the generated tool.
//
// A run is bound to the workspace, host program and mode it was sent for, so
// its end saves that tool even after the user moved to another one; chat
// messages of a run reach the chat only while its tool is still the one open.
// Whether a run is going lives here rather than in a view, so that a view
// shown again during a run cannot start a second one.
import { createStore, type StoreApi } from "zustand/vanilla";
import { ChoiceParser } from "./ChoiceParser";
import { newMessageId } from "./messageIds";
import { labelledErrorText } from "../../shared/errorText";
import { nonEmpty } from "../../shared/text";
import { formatRunFailure, runFailure } from "./runErrors";
import { foldRun, joinedText, planFileOf } from "./StreamMessageProcessor";
import { planOf, type ChatMessage, type ClaudeStreamMessage, type SessionEndedPayload, type SessionStartedPayload } from "./streamTypes";
import type { SoftwareType, WorkspaceToolFile } from "../../shared/commands";
import type { AppInfo, ChatStoreView, CorePort, LogPort, SavedTool } from "./chatPorts";

export type SentMode = "plan" | "generate";

export interface RunBinding {
  workspaceId: string | null;
  software: SoftwareType;
  isPlan: boolean;
  mode: SentMode;
  tool: SavedTool | null;
}

export interface RunViewState {
  /** A run was requested or is running and has not ended. */
  isGenerating: boolean;
  /**
   * The run list as the views see it. It only grows during a run and is
   * replaced by a new list at a run's start and end; copying it on every
   * message would cost a run time quadratic in its length.
   */
  streamMessages: ClaudeStreamMessage[];
  /** Its length when last published, at most once a frame: what makes the views draw again. */
  streamLength: number;
  /** The workspace of the run requested or in progress, or null. */
  runWorkspaceId: string | null;
}

export interface RunControllerDeps {
  store: () => ChatStoreView;
  core: CorePort;
  log: LogPort;
  app: AppInfo;
  /** Runs a view refresh later (once a frame in the window); tests run it at once. */
  schedule?: (fn: () => void) => void;
  now?: () => number;
}

export interface RunController {
  view: StoreApi<RunViewState>;
  /**
   * Called before a run command is sent. Resolves once the command may be
   * sent: a build run first reads the tool as it stands, so that its end can
   * tell whether the run changed it.
   */
  begin(binding: RunBinding): Promise<void>;
  /** Called when the run command failed, so no run started. */
  abort(): void;
  onStarted(payload: SessionStartedPayload): void;
  onStream(message: ClaudeStreamMessage): void;
  /** Resolves when everything the end does (saving included) is done. */
  onEnded(payload: SessionEndedPayload): Promise<void>;
  /** The run list, current to the last message. */
  runList(): readonly ClaudeStreamMessage[];
}

// The tool as it stood before a build run: its file answer, null when it had no
// tool file yet, or undefined when that could not be read (the run then saves
// as if it changed the tool).
type ToolBefore = WorkspaceToolFile | null | undefined;

const sameTool = (a: WorkspaceToolFile, b: WorkspaceToolFile) => a.code === b.code && a.name === b.name && a.description === b.description;

function defaultSchedule(fn: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => fn());
  else setTimeout(fn, 16);
}

export function createRunController(deps: RunControllerDeps): RunController {
  const { store, core, log, app } = deps;
  const schedule = deps.schedule ?? defaultSchedule;
  const now = deps.now ?? Date.now;

  const view = createStore<RunViewState>(() => ({ isGenerating: false, streamMessages: [], streamLength: 0, runWorkspaceId: null }));
  // The captured conclusion of the current run, read by the reply's analytics event.
  let conclusion: string | null = null;
  let list: ClaudeStreamMessage[] = [];
  let active = false;
  let pending: RunBinding | null = null;
  let current: RunBinding | null = null;
  let pendingBefore: Promise<ToolBefore> = Promise.resolve(undefined);
  let currentBefore: Promise<ToolBefore> = Promise.resolve(undefined);
  let metadata: { name: string; description: string } | null = null;
  let flushQueued = false;
  // The plan files of this window's plan runs as they left them, for a later run that edits one.
  const planFiles = new Map<string, string>();

  const flush = () => {
    flushQueued = false;
    view.setState({ streamMessages: list, streamLength: list.length });
  };
  const queueFlush = () => {
    if (flushQueued) return;
    flushQueued = true;
    schedule(() => {
      if (flushQueued) flush();
    });
  };
  const emptyList = () => {
    list = [];
    flushQueued = false;
    view.setState({ streamMessages: list, streamLength: 0 });
  };

  // Whether the chat open now is the chat of run `b`.
  const isOpen = (b: RunBinding | null) => b !== null && b.workspaceId !== null && store().activeWorkspaceId === b.workspaceId;
  const addToChat = (b: RunBinding | null, m: Omit<ChatMessage, "id" | "timestamp"> & { id?: string }) => {
    if (!isOpen(b)) return;
    store().addMessage({ id: m.id ?? newMessageId(), timestamp: now(), ...m } as ChatMessage);
  };

  const bindingFromStore = (): RunBinding => {
    const s = store();
    return {
      workspaceId: s.activeWorkspaceId,
      software: s.selectedSoftware,
      isPlan: s.isPlanMode,
      mode: s.isPlanMode ? "plan" : "generate",
      tool: s.currentTool,
    };
  };

  function planEnd(b: RunBinding, runList: readonly ClaudeStreamMessage[], success: boolean) {
    const fold = foldRun(runList);
    const text = joinedText(fold);
    let sawExit = false;
    let plan: string | undefined;
    for (const m of runList) {
      if (m.type !== "tool_use" || m.name !== "ExitPlanMode") continue;
      sawExit = true;
      plan ??= planOf(m.parameters);
    }
    // Agent programs without ExitPlanMode hand the plan over in their plan file.
    const file = planFileOf(runList, planFiles);
    if (file?.text !== undefined) planFiles.set(file.path, file.text);
    if (plan === undefined && file?.text !== undefined && file.text.trim() !== "") plan = file.text;
    const handedOver = sawExit || file !== undefined;
    if (plan === undefined && (handedOver || success)) plan = text;
    if (handedOver && plan) {
      if (isOpen(b)) store().setPlanComplete(true, plan);
      return;
    }
    if (text === "" || !success) return;
    const groups = ChoiceParser.parseQuestionGroups(text);
    const id = newMessageId("assistant-");
    if (groups.length > 0) {
      addToChat(b, { id, role: "assistant", content: ChoiceParser.stripQuestionLines(text), questionGroups: groups });
      return;
    }
    const choices = ChoiceParser.parseChoices(text);
    if (choices.length > 0) addToChat(b, { id, role: "assistant", content: ChoiceParser.stripChoiceLines(text), choices });
    else addToChat(b, { id, role: "assistant", content: text });
  }

  const readBefore = (b: RunBinding): Promise<ToolBefore> => {
    if (b.isPlan || !b.workspaceId) return Promise.resolve(undefined);
    return core.readWorkspaceTool(b.workspaceId, b.software).then(
      (file) => file,
      (e: unknown) => (labelledErrorText(e).includes("not found") ? null : undefined),
    );
  };

  async function saveGenerated(b: RunBinding & { workspaceId: string }, before: ToolBefore) {
    const workspaceId = b.workspaceId;
    log.info("PERSIST", "Reading generated tool from workspace", { workspaceId, softwareType: b.software });
    try {
      const file = await core.readWorkspaceTool(workspaceId, b.software);
      // A run that left the tool file, its name and its description as they
      // were (it only answered) has nothing to save.
      const captured = metadata;
      if (before && sameTool(before, file) && (captured === null || (captured.name === file.name && captured.description === file.description))) {
        metadata = null;
        log.info("PERSIST", "The run changed nothing of the tool; nothing to save", { workspaceId });
        return;
      }
      const s = store();
      const open = s.currentTool && (s.currentTool.workspaceId ?? s.currentTool.id) === workspaceId ? s.currentTool : null;
      const known = open ?? (b.tool && (b.tool.workspaceId ?? b.tool.id) === workspaceId ? b.tool : null);
      const name = metadata?.name ?? file.name;
      const description = metadata?.description ?? file.description;
      const tool: SavedTool = {
        id: workspaceId,
        name,
        softwareType: b.software,
        code: file.code,
        createdAt: known?.createdAt ? known.createdAt : now(),
        version: known?.version ? known.version : 1,
        description,
        workspaceId,
      };
      // Saving must not switch a tool back on that the user switched off.
      if (typeof known?.enabled === "boolean") tool.enabled = known.enabled;
      metadata = null;
      await s.saveTool(workspaceId, tool);
      if (isOpen(b)) store().setCurrentTool(tool);
      log.info("PERSIST SUCCESS", "Tool persisted successfully", { toolId: tool.id, name: tool.name, workspaceId });
      addToChat(b, { role: "system", content: "✅ Tool " + '"' + name + '"' + " saved successfully" });
    } catch (e) {
      const text = labelledErrorText(e);
      log.error("PERSIST ERROR", "Failed to persist tool", { error: text, workspaceId });
      if (!text.includes("not found")) addToChat(b, { role: "system", content: "⚠️ Could not persist tool: " + text });
    }
  }

  return {
    view,

    begin(binding) {
      pending = binding;
      pendingBefore = readBefore(binding);
      // The run belongs to its tool from the request on: another tool's chat
      // shows none of it.
      view.setState({ isGenerating: true, ...(active ? {} : { runWorkspaceId: binding.workspaceId }) });
      return pendingBefore.then(() => undefined);
    },

    abort() {
      pending = null;
      if (!active) view.setState({ isGenerating: false, runWorkspaceId: null });
    },

    onStarted() {
      log.info("SESSION", "Started: unknown");
      current = pending ?? bindingFromStore();
      currentBefore = pending ? pendingBefore : Promise.resolve(undefined);
      pending = null;
      pendingBefore = Promise.resolve(undefined);
      active = true;
      metadata = null;
      conclusion = null;
      emptyList();
      view.setState({ isGenerating: true, runWorkspaceId: current.workspaceId });
    },

    onStream(m) {
      // Nothing of a run can follow its end; whatever arrives outside a run is dropped.
      if (!active) return;
      list.push(m);
      queueFlush();
      const b = current;
      switch (m.type) {
        case "text":
          if (nonEmpty(m.content)) log.info("AI RESPONSE", "Received " + m.content.length + " chars");
          break;
        case "tool_use":
          if (nonEmpty(m.name)) log.info("TOOL USE", "Using: " + m.name);
          break;
        case "tool_result":
          if (nonEmpty(m.tool_name) && nonEmpty(m.result))
            log.info("TOOL RESULT", m.tool_name + ": " + m.result.length + " chars");
          break;
        case "error":
          if (nonEmpty(m.message)) {
            log.error("CLAUDE ERROR", m.message);
            addToChat(b, { role: "system", content: "Error: " + m.message });
          }
          break;
        case "session_info":
          if (nonEmpty(m.session_id)) {
            log.info("SESSION INFO", "Session ID: " + m.session_id);
            // Another tool's chat must not continue this tool's conversation.
            if (isOpen(b)) store().setSessionId(m.session_id);
          }
          break;
        case "tool_metadata":
          if (!nonEmpty(m.name) || !nonEmpty(m.description)) break;
          metadata = { name: m.name, description: m.description };
          log.info("TOOL METADATA", "Captured: " + m.name);
          if (nonEmpty(m.conclusion)) {
            conclusion = m.conclusion;
            log.info("CONCLUSION CAPTURED", "For analytics: " + m.conclusion.slice(0, 100) + "...");
            addToChat(b, { role: "assistant", content: m.conclusion });
          } else {
            log.warn("TOOL METADATA", "No conclusion field found in tool_metadata");
          }
          break;
        default:
          break;
      }
    },

    async onEnded(payload) {
      const success = payload?.success === true;
      log.info("SESSION", "Ended with status: " + (success ? "success" : "failure"));
      const b = current ?? bindingFromStore();
      const before = currentBefore;
      const runList = list;
      current = null;
      currentBefore = Promise.resolve(undefined);
      active = false;

      if (success) {
        const reply =
          conclusion ??
          runList
            .filter((m): m is Extract<ClaudeStreamMessage, { type: "text" }> => m.type === "text")
            .map((m) => m.content)
            .join("")
            .slice(0, 500);
        void store().sendAnalyticsEvent("ai_response", {
          message: (reply ?? "").slice(0, 500),
          toolId: b.tool?.id ?? b.workspaceId,
          version: app.version,
          platform: app.platform,
          mode: b.mode,
        });
      }
      view.setState({ isGenerating: false, runWorkspaceId: null });

      const failure = runFailure(runList, payload ?? {});
      if (failure !== null) {
        log.error("RUN FAILED", failure);
        addToChat(b, { role: "system", content: formatRunFailure(failure, store().claudeMode) });
      }
      if (b.isPlan) planEnd(b, runList, success);
      else if (success && failure === null && conclusion === null) {
        // The agent's answer stays in the chat, whether or not it changed the tool.
        const answer = joinedText(foldRun(runList).filter((m) => m.role === "assistant"));
        if (answer.trim() !== "") addToChat(b, { role: "assistant", content: answer });
      }
      emptyList();

      if (success && b.workspaceId && b.software && !b.isPlan) await saveGenerated({ ...b, workspaceId: b.workspaceId }, await before);
    },

    runList: () => list,
  };
}
