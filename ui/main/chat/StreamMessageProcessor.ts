// Folds the stream messages of one agent run into displayable messages.
import { idSource, type Clock } from "./messageIds";
import {
  todosOf,
  type ClaudeStreamMessage,
  type ContentBlock,
  type LiveView,
  type ProcessedMessage,
  type TodoItem,
} from "./streamTypes";

const TODO_WRITE = "TodoWrite";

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
  private readonly nextId: () => number;

  constructor(private readonly clock: Clock = Date.now) {
    this.nextId = idSource(clock);
  }

  processStreamMessage(message: ClaudeStreamMessage): void {
    switch (message.type) {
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
        const open = this.open();
        if (name === TODO_WRITE) {
          if (this.todoIndex >= 0) open.content.splice(this.todoIndex, 1);
          this.todoIndex = open.content.length;
          this.openTodos = todosOf(parameters);
        }
        open.content.push({ type: "tool_use", name, input: parameters });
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
