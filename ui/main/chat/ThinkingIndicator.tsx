import { Loader2 } from "lucide-react";
import type { TodoItem } from "./streamTypes";
import { TodoList } from "./TodoList";

export function ThinkingIndicator({ thinking, todos, isInitializing }: { thinking?: string; todos?: TodoItem[]; isInitializing: boolean }) {
  const hasTodos = todos !== undefined && todos.length > 0;
  return (
    <div className="flex items-start gap-2" data-testid="thinking-indicator">
      <div className="flex size-8 shrink-0 items-center justify-center rounded-full bg-neutral text-neutral-content">
        <Loader2 className="size-4 animate-spin" />
      </div>
      <div className="max-w-[80%] space-y-2 rounded-lg border border-base-300 bg-base-200/40 p-3">
        {thinking && <p className="whitespace-pre-wrap text-sm italic opacity-70" data-testid="thinking-text">💭 {thinking}</p>}
        {hasTodos && <TodoList todos={todos} />}
        {!thinking && !hasTodos && (
          <p className="text-sm opacity-70">{isInitializing ? "🚀 Starting generation..." : "Generating response..."}</p>
        )}
      </div>
    </div>
  );
}
