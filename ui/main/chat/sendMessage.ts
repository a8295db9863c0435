// Sending one request of the builder chat, and executing an accepted plan.
import type { AppInfo, ChatStoreView, CorePort, LogPort, RunArgs, RunCommand } from "./chatPorts";
import { newMessageId } from "./messageIds";
import { labelledErrorText } from "../../shared/errorText";
import { describeRunError, formatRunError } from "./runErrors";
import type { RunController } from "./runController";
import { firstRequestText, requestWithImages, shownUserText } from "./requestText";

export interface SendContext {
  store: () => ChatStoreView;
  core: CorePort;
  log: LogPort;
  app: AppInfo;
  runs: RunController;
  /** The composer's text and attachments, and ways to empty them. */
  input: () => string;
  images: () => readonly string[];
  clearComposer: () => void;
  clearInput: () => void;
  now?: () => number;
}

/** Whether the chat works on a tool that exists: one opened for editing, or one saved or restored in it. */
export function worksOnExistingTool(s: ChatStoreView): boolean {
  if (s.isEditingTool) return true;
  const t = s.currentTool;
  return t !== null && s.activeWorkspaceId !== null && (t.workspaceId ?? t.id) === s.activeWorkspaceId;
}

// The run command leaves at once, in the click's own task when the folder is
// already known: awaiting a lookup first would put a round trip behind the
// chat's drawing of the request. The reading of the tool as it stood before
// the run (the run controller's begin) was sent first, so the core answers it
// long before the agent it starts could change a file; the run's end awaits
// that reading before it compares.
async function startRun(ctx: SendContext, command: RunCommand, workspaceId: string, prompt: string): Promise<void> {
  const s = ctx.store();
  const projectPath = s.knownWorkspacePath?.(workspaceId) ?? (await s.getWorkspacePath(workspaceId));
  const args: RunArgs = { workspaceId, projectPath, prompt };
  if (s.claudeMode === "managed") {
    await s.executeWithTokenRefresh((accessToken) => ctx.core.run(command, { ...args, accessToken }));
  } else {
    await ctx.core.run(command, args);
  }
}

function failed(ctx: SendContext, category: string, error: unknown) {
  const s = ctx.store();
  ctx.log.error(category, labelledErrorText(error));
  s.addMessage({
    id: newMessageId(),
    role: "system",
    content: formatRunError(describeRunError(error, s.claudeMode)),
    timestamp: (ctx.now ?? Date.now)(),
  });
  ctx.runs.abort();
}

export async function sendMessage(ctx: SendContext, plan: boolean, override?: string): Promise<void> {
  const now = ctx.now ?? Date.now;
  const text = override ?? ctx.input();
  if (text.trim() === "") return;
  const s = ctx.store();
  const workspaceId = s.activeWorkspaceId;
  if (!workspaceId) {
    console.error("No active workspace found");
    return;
  }
  const images = override === undefined ? [...ctx.images()] : [];
  s.addMessage({
    id: newMessageId(),
    role: "user",
    content: shownUserText(text),
    timestamp: now(),
    ...(images.length > 0 ? { imagePaths: images } : {}),
  });
  ctx.log.info("USER", (plan ? "Plan" : "Generate") + ": " + text.slice(0, 50) + "...");
  if (override === undefined) ctx.clearComposer();

  const mode = plan ? "plan" : "generate";
  const editing = worksOnExistingTool(s);
  const software = s.selectedSoftware;
  const tool = s.currentTool;
  const firstRequest = s.sessionId === null;
  void ctx.runs.begin({ workspaceId, software, isPlan: plan, mode, tool });
  s.setIsPlanMode(plan);
  void Promise.resolve(
    s.sendAnalyticsEvent("user_message", {
      message: text.slice(0, 500),
      isEditing: s.isEditingTool,
      toolId: tool?.id ?? workspaceId,
      version: ctx.app.version,
      platform: ctx.app.platform,
      mode,
    }),
  ).catch(() => undefined);

  const request = requestWithImages(text, images);
  const command: RunCommand = firstRequest
    ? plan
      ? "execute_claude_planning"
      : "execute_claude_code"
    : plan
      ? "continue_claude_planning"
      : "continue_claude_code";
  const prompt = firstRequest ? firstRequestText(software, request, editing) : request;
  try {
    await startRun(ctx, command, workspaceId, prompt);
  } catch (e) {
    failed(ctx, "SEND ERROR", e);
  }
}

export async function executePlan(ctx: SendContext): Promise<void> {
  const now = ctx.now ?? Date.now;
  const s = ctx.store();
  s.addMessage({ id: newMessageId(), role: "user", content: "Execute the plan", timestamp: now() });
  if (s.lastPlan) {
    s.addMessage({ id: newMessageId("plan-"), role: "assistant", content: "## Plan to implement\n\n" + s.lastPlan, timestamp: now() });
  }
  ctx.clearInput();
  const workspaceId = s.activeWorkspaceId;
  void ctx.runs.begin({ workspaceId, software: s.selectedSoftware, isPlan: false, mode: "generate", tool: s.currentTool });
  s.setPlanComplete(false);
  s.setIsPlanMode(false);
  try {
    if (!workspaceId) throw new Error("No active workspace found");
    await startRun(ctx, "continue_claude_with_mode_switch", workspaceId, "Execute the plan");
  } catch (e) {
    failed(ctx, "EXECUTE PLAN ERROR", e);
  }
}
