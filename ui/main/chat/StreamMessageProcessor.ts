// Folds the stream messages of one agent run into displayable messages.
import { idSource, type Clock } from "./messageIds";
import {
  isPlanFile,
  isRecord,
  todosOf,
  type ClaudeStreamMessage,
  type ContentBlock,
  type LiveView,
  type ProcessedMessage,
  type TodoItem,
} from "./streamTypes";

const TODO_WRITE = "TodoWrite";
// Agent programs of today keep the task list with these instead of TodoWrite:
// TaskCreate adds a pending task (the agent names its id in the result),
// TaskUpdate changes one by that id. The fold shows their list as one
// TodoWrite block, so that both generations make the same task list.
const TASK_CREATE = "TaskCreate";
const TASK_UPDATE = "TaskUpdate";
const TASK_CREATED = /^Task #(\S+) created successfully: ([^\n]*)/;

interface Task extends TodoItem {
  id?: string;
}

const todoItem = (t: Task): TodoItem =>
  t.activeForm === undefined ? { content: t.content, status: t.status } : { content: t.content, status: t.status, activeForm: t.activeForm };
const textOr = (v: unknown, fallback?: string) => (typeof v === "string" ? v : fallback);

/** The retry the agent reports in an `api_retry` line, as the live view words it; undefined for any other line. */
export function retryOf(message: ClaudeStreamMessage): string | undefined {
  if (message.type !== "raw" || typeof message.content !== "string" || !message.content.includes('"api_retry"')) return undefined;
  let line: unknown;
  try {
    line = JSON.parse(message.content);
  } catch {
    return undefined;
  }
  if (!isRecord(line) || line.type !== "system" || line.subtype !== "api_retry") return undefined;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(v) : undefined);
  const attempt = n(line.attempt) ?? "?";
  const of = n(line.max_retries);
  const cause = [n(line.error_status), textOr(line.error)].filter((p) => p !== undefined && p !== "").join(" ");
  return "Retrying the request (attempt " + attempt + (of ? " of " + of : "") + ")" + (cause ? ": " + cause : "");
}

export class StreamMessageProcessor {
  messages: ProcessedMessage[] = [];
  currentAssistantMessage: ProcessedMessage | null = null;

  // Index of the one TodoWrite block of the open message (-1: none); a newer
  // call replaces it, so there is never more than one.
  private todoIndex = -1;
  // What the live view reads from the open message, kept as blocks change so
  // that it costs nothing per message.
  private openText: string | undefined;
  private openTodos: TodoItem[] | undefined;
  // The tasks of TaskCreate/TaskUpdate calls in this run, in creation order.
  private tasks: Task[] = [];
  // The latest retry report, until the agent goes on.
  private retry: string | undefined;
  private readonly nextId: () => number;

  constructor(private readonly clock: Clock = Date.now) {
    this.nextId = idSource(clock);
  }

  processStreamMessage(message: ClaudeStreamMessage): void {
    if (message.type === "text" || message.type === "tool_use" || message.type === "tool_result") this.retry = undefined;
    switch (message.type) {
      case "raw": {
        const retry = retryOf(message);
        if (retry !== undefined) this.retry = retry;
        return;
      }
      case "tool_result": {
        const created = typeof message.result === "string" ? TASK_CREATED.exec(message.result) : null;
        if (!created) return;
        // The result names the task's subject, so results in another order still find their task.
        const open = this.tasks.filter((t) => t.id === undefined);
        const task = open.find((t) => t.content === created[2]) ?? open[0];
        if (task) task.id = created[1];
        return;
      }
      case "text": {
        if (typeof message.content !== "string" || message.content === "") return;
        const open = this.open();
        const blocks = open.content;
        const last = blocks[blocks.length - 1];
        // Blocks are replaced, never changed, so a snapshot may share them.
        const text = last?.type === "text" ? last.text + message.content : message.content;
        if (last?.type === "text") blocks[blocks.length - 1] = { type: "text", text };
        else blocks.push({ type: "text", text });
        this.openText = text;
        return;
      }
      case "tool_use": {
        const { name, parameters } = message;
        if (typeof name !== "string" || name === "" || parameters === null || parameters === undefined) return;
        if (name === TASK_CREATE || name === TASK_UPDATE) {
          if (this.updateTasks(name, parameters)) this.putTaskList({ todos: this.tasks.map(todoItem) });
          return;
        }
        if (name === TODO_WRITE) {
          this.putTaskList(parameters);
          return;
        }
        this.open().content.push({ type: "tool_use", name, input: parameters });
        return;
      }
      case "error": {
        const text = "Error: " + (typeof message.message === "string" && message.message !== "" ? message.message : "Unknown error");
        this.messages.push(this.newMessage("system", [{ type: "text", text }]));
        return;
      }
      default:
        return;
    }
  }

  // Applies a task call; false when it changed nothing.
  private updateTasks(name: string, input: unknown): boolean {
    if (!isRecord(input)) return false;
    if (name === TASK_CREATE) {
      const subject = textOr(input.subject);
      if (subject === undefined) return false;
      const task: Task = { content: subject, status: "pending" };
      const active = textOr(input.activeForm);
      if (active !== undefined) task.activeForm = active;
      this.tasks.push(task);
      return true;
    }
    const id = textOr(input.taskId);
    const at = id === undefined ? -1 : this.tasks.findIndex((t) => t.id === id);
    if (at < 0) return false;
    if (input.status === "deleted") {
      this.tasks.splice(at, 1);
      return true;
    }
    const task = { ...this.tasks[at] };
    task.status = textOr(input.status, task.status)!;
    task.content = textOr(input.subject, task.content)!;
    const active = textOr(input.activeForm);
    if (active !== undefined) task.activeForm = active;
    this.tasks[at] = task;
    return true;
  }

  // The one task list of the open message, at the place of its latest call.
  private putTaskList(input: unknown): void {
    const open = this.open();
    if (this.todoIndex >= 0) open.content.splice(this.todoIndex, 1);
    this.todoIndex = open.content.length;
    this.openTodos = todosOf(input);
    open.content.push({ type: "tool_use", name: TODO_WRITE, input });
  }

  finalizeCurrentMessage(): void {
    if (!this.currentAssistantMessage) return;
    this.messages.push(this.currentAssistantMessage);
    this.currentAssistantMessage = null;
    this.todoIndex = -1;
    this.openText = undefined;
    this.openTodos = undefined;
  }

  getMessages(): ProcessedMessage[] {
    return this.messages;
  }

  /** The fold so far as if it were finalized now, without closing the open message. */
  snapshot(): ProcessedMessage[] {
    const out = this.messages.map((m) => ({ ...m, content: m.content.slice() }));
    const open = this.currentAssistantMessage;
    if (open) out.push({ ...open, content: open.content.slice() });
    return out;
  }

  /** The live view of the fold so far (see liveViewOfFold), in constant time. */
  liveView(): LiveView | null {
    return withRetry(this.foldLiveView(), this.retry);
  }

  private foldLiveView(): LiveView | null {
    if (this.currentAssistantMessage) return compact(this.openText, this.openTodos);
    const last = this.messages[this.messages.length - 1];
    return last ? liveViewOfMessage(last) : null;
  }

  private open(): ProcessedMessage {
    if (!this.currentAssistantMessage) this.currentAssistantMessage = this.newMessage("assistant", []);
    return this.currentAssistantMessage;
  }

  private newMessage(role: ProcessedMessage["role"], content: ContentBlock[]): ProcessedMessage {
    const n = this.nextId();
    return { id: String(n), role, content, timestamp: this.clock() };
  }
}

/** A whole fold: a new processor, every message, finalize. */
export function foldRun(list: readonly ClaudeStreamMessage[], clock?: Clock): ProcessedMessage[] {
  const p = new StreamMessageProcessor(clock);
  for (const m of list) p.processStreamMessage(m);
  p.finalizeCurrentMessage();
  return p.getMessages();
}

/** The text of a fold: each message's non-empty text blocks by "\n", blank messages dropped, joined by "\n\n". */
export function joinedText(fold: readonly ProcessedMessage[]): string {
  const parts: string[] = [];
  for (const m of fold) {
    const t = m.content
      .filter((b): b is { type: "text"; text: string } => b.type === "text" && b.text !== "")
      .map((b) => b.text)
      .join("\n");
    if (t.trim() !== "") parts.push(t);
  }
  return parts.join("\n\n");
}

function compact(thinking: string | undefined, todos: TodoItem[] | undefined): LiveView {
  const v: LiveView = {};
  if (thinking !== undefined) v.thinking = thinking;
  if (todos !== undefined) v.todos = todos;
  return v;
}

function liveViewOfMessage(m: ProcessedMessage): LiveView {
  let thinking: string | undefined;
  let todos: TodoItem[] | undefined;
  for (const b of m.content) {
    if (b.type === "text" && b.text !== "") thinking = b.text;
    else if (b.type === "tool_use" && b.name === TODO_WRITE) {
      const t = todosOf(b.input);
      if (t !== undefined) todos = t;
    }
  }
  return compact(thinking, todos);
}

/** The live view from a whole fold: its last message's last text and last task list; null for an empty fold. */
export function liveViewOfFold(fold: readonly ProcessedMessage[]): LiveView | null {
  const last = fold[fold.length - 1];
  return last ? liveViewOfMessage(last) : null;
}

/** The latest retry report of a run list, unless the agent went on after it. */
export function retryOfRun(list: readonly ClaudeStreamMessage[]): string | undefined {
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i];
    if (m.type === "text" || m.type === "tool_use" || m.type === "tool_result") return undefined;
    const r = retryOf(m);
    if (r !== undefined) return r;
  }
  return undefined;
}

function withRetry(view: LiveView | null, retry: string | undefined): LiveView | null {
  return retry === undefined ? view : { ...view, retry };
}

/** The live view of a run list from its whole fold: the fold's, with the agent's retry report. */
export function liveViewOfRun(list: readonly ClaudeStreamMessage[], fold: readonly ProcessedMessage[] = foldRun(list)): LiveView | null {
  return withRetry(liveViewOfFold(fold), retryOfRun(list));
}

/**
 * Keeps one processor fed with a growing run list, so that a run of n messages
 * costs O(n) in all rather than a whole fold per message. A list that is not an
 * extension of the one seen before (a new run) starts a new processor.
 */
export class IncrementalFold {
  private processor: StreamMessageProcessor;
  private consumed = 0;
  private first: ClaudeStreamMessage | undefined;
  private lastSeen: ClaudeStreamMessage | undefined;

  constructor(private readonly clock?: Clock) {
    this.processor = new StreamMessageProcessor(clock);
  }

  update(list: readonly ClaudeStreamMessage[]): this {
    const extends_ =
      list.length >= this.consumed &&
      (this.consumed === 0 || (list[0] === this.first && list[this.consumed - 1] === this.lastSeen));
    if (!extends_) {
      this.processor = new StreamMessageProcessor(this.clock);
      this.consumed = 0;
    }
    for (let i = this.consumed; i < list.length; i++) this.processor.processStreamMessage(list[i]);
    this.consumed = list.length;
    this.first = list[0];
    this.lastSeen = list[list.length - 1];
    return this;
  }

  snapshot(): ProcessedMessage[] {
    return this.processor.snapshot();
  }

  liveView(): LiveView | null {
    return this.processor.liveView();
  }
}

function applyEdit(text: string | undefined, edit: Record<string, unknown>): string | undefined {
  const from = edit.old_string;
  const to = edit.new_string;
  if (text === undefined || typeof from !== "string" || typeof to !== "string" || from === "") return text;
  if (edit.replace_all === true) return text.split(from).join(to);
  const at = text.indexOf(from);
  return at < 0 ? text : text.slice(0, at) + to + text.slice(at + from.length);
}

/**
 * The plan file the run wrote last and its text as the run left it: its Write,
 * then its Edits applied in order. `known` holds the texts of plan files from
 * earlier runs, which an Edit may start from; the text is undefined when the
 * run edited a plan file whose text is not known. Undefined when the run
 * wrote no plan file.
 */
export function planFileOf(
  list: readonly ClaudeStreamMessage[],
  known: ReadonlyMap<string, string> = new Map(),
): { path: string; text: string | undefined } | undefined {
  const texts = new Map<string, string | undefined>(known);
  let last: string | undefined;
  for (const m of list) {
    if (m.type !== "tool_use" || !isRecord(m.parameters) || !isPlanFile(m.parameters.file_path)) continue;
    const p = m.parameters;
    const path = m.parameters.file_path;
    if (m.name === "Write" && typeof p.content === "string") texts.set(path, p.content);
    else if (m.name === "Edit") texts.set(path, applyEdit(texts.get(path), p));
    else if (m.name === "MultiEdit" && Array.isArray(p.edits))
      texts.set(path, p.edits.reduce<string | undefined>((t, e) => (isRecord(e) ? applyEdit(t, e) : t), texts.get(path)));
    else continue;
    last = path;
  }
  return last === undefined ? undefined : { path: last, text: texts.get(last) };
}
