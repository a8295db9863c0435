// Shapes of an agent run as the core delivers it, and of the chat built from it.

import type { EventTable } from "../../shared/contract";

/** One `claude:stream` payload. Fields the chat does not read are kept loosely typed. */
export type { ClaudeStreamMessage } from "../../shared/contract";
/** `claude:session-started` payload. */
export type SessionStartedPayload = EventTable["claude:session-started"];
/** `claude:session-ended` payload. */
export type SessionEndedPayload = EventTable["claude:session-ended"];

export type { ChatMessage, QuestionGroup } from "../../shared/types";

export type ContentBlock =
  | { type: "text"; text: string }
  | { type: "tool_use"; name: string; input: unknown };

export interface ProcessedMessage {
  id: string;
  role: "assistant" | "system";
  content: ContentBlock[];
  timestamp: number;
}

export interface TodoItem {
  content: string;
  status: string;
  activeForm?: string;
}

export interface RunErrorInfo {
  message: string;
  helpText?: string;
  action?: { label: string };
}

/** What the live view of a run shows. */
export interface LiveView {
  thinking?: string;
  todos?: TodoItem[];
  /** The agent is retrying its model request: attempt and cause. */
  retry?: string;
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * The `todos` of a TodoWrite input, only when it is a list; entries that are not
 * {content: text, status: text, activeForm?: text} are left out, so that agent
 * output of another shape is never drawn.
 */
export function todosOf(input: unknown): TodoItem[] | undefined {
  if (!isRecord(input) || !Array.isArray(input.todos)) return undefined;
  const out: TodoItem[] = [];
  for (const t of input.todos) {
    if (!isRecord(t) || typeof t.content !== "string" || typeof t.status !== "string") continue;
    const item: TodoItem = { content: t.content, status: t.status };
    if (typeof t.activeForm === "string") item.activeForm = t.activeForm;
    out.push(item);
  }
  return out;
}

/** The `plan` of an ExitPlanMode input when it is a non-empty text. */
export function planOf(input: unknown): string | undefined {
  if (!isRecord(input) || typeof input.plan !== "string" || input.plan === "") return undefined;
  return input.plan;
}

/** Whether a path names a plan file of the agent's plan mode (a Markdown file in a `.claude/plans` folder). */
export function isPlanFile(path: unknown): path is string {
  return typeof path === "string" && /[\\/]\.claude[\\/]plans[\\/][^\\/]+\.md$/.test(path);
}
