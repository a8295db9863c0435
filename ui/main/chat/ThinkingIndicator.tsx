import { Loader2 } from "lucide-react";
import { memo } from "react";
import type { TodoItem } from "./streamTypes";
import { TodoList } from "./TodoList";

// The live view shows the end of the latest text only: a text of megabytes
// would otherwise be laid out anew with every update.
export const LIVE_SHOWN_CHARS = 2_000;

export function liveText(text: string): string {
  if (text.length <= LIVE_SHOWN_CHARS) return text;
  let from = text.length - LIVE_SHOWN_CHARS;
  const c = text.charCodeAt(from);
  if (c >= 0xdc00 && c <= 0xdfff) from++; // never half a surrogate pair
  return "…" + text.slice(from);
}

// Drawn again with every frame of a run: what never changes is made once, so
// that drawing it again costs nothing.
const SPINNER = (
  <div className="flex size-8 shrink-0 items-center justify-center rounded-full bg-neutral text-neutral-content">
    <Loader2 className="size-4 animate-spin" />
  </div>
);

export const ThinkingIndicator = memo(function ThinkingIndicator({
  thinking,
  todos,
  retry,
  isInitializing,
}: {
  thinking?: string;
  todos?: TodoItem[];
  retry?: string;
  isInitializing: boolean;
}) {
  const hasTodos = todos !== undefined && todos.length > 0;
  return (
    <div className="flex items-start gap-2" data-testid="thinking-indicator">
      {SPINNER}
      <div className="max-w-[80%] space-y-2 rounded-lg border border-base-300 bg-base-200/40 p-3">
        {retry && (
          <p className="text-sm" data-testid="retry-text" role="status">
            🔁 {retry}
          </p>
        )}
        {thinking && (
          <p className="whitespace-pre-wrap text-sm italic opacity-70" data-testid="thinking-text">
            <span className="emoji">💭</span> {liveText(thinking)}
          </p>
        )}
        {hasTodos && <TodoList todos={todos} />}
        {!thinking && !hasTodos && !retry && (
          <p className="text-sm opacity-70">{isInitializing ? "🚀 Starting generation..." : "Generating response..."}</p>
        )}
      </div>
    </div>
  );
});
