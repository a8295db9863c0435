import { CheckCircle2, Circle, Clock, ListChecks } from "lucide-react";
import { memo } from "react";
import type { TodoItem } from "./streamTypes";

// The list is drawn again whenever the live view changes: the icons are drawn
// again only when their status changes, the heading never.
const StatusIcon = memo(function StatusIcon({ status }: { status: string }) {
  if (status === "completed") return <CheckCircle2 className="size-4 shrink-0 text-success" aria-label="completed" />;
  if (status === "in_progress") return <Clock className="size-4 shrink-0 text-info animate-pulse" aria-label="in progress" />;
  if (status === "pending") return <Circle className="size-4 shrink-0 opacity-40" aria-label="pending" />;
  return <span className="size-4 shrink-0" />;
});

// A new list mostly changes one task: the others are not drawn again.
const TodoRow = memo(function TodoRow({ status, text }: { status: string; text: string }) {
  return (
    <li className="flex items-center gap-2 text-sm">
      <StatusIcon status={status} />
      <span className={status === "completed" ? "line-through opacity-70" : status === "in_progress" ? "font-medium" : ""}>{text}</span>
    </li>
  );
});

const HEADING = (
  <>
    <ListChecks className="size-4" />
    <span>Task List</span>
  </>
);

export const TodoList = memo(function TodoList({ todos }: { todos: TodoItem[] }) {
  const done = todos.filter((t) => t.status === "completed").length;
  const percent = todos.length === 0 ? 0 : (done / todos.length) * 100;
  return (
    <div className="rounded-lg border border-base-300 bg-base-200/50 p-3" data-testid="todo-list">
      <div className="mb-2 flex items-center gap-2 text-sm font-medium">
        {HEADING}
        <span className="ml-auto text-xs opacity-70" data-testid="todo-count">
          {done}/{todos.length} completed
        </span>
      </div>
      <div className="mb-2 h-1.5 w-full overflow-hidden rounded-full bg-base-300">
        <div className="h-full bg-success transition-all duration-300" style={{ width: percent + "%" }} data-testid="todo-bar" />
      </div>
      <ul className="space-y-1">
        {todos.map((t, i) => (
          <TodoRow key={i} status={t.status} text={t.status === "in_progress" && t.activeForm ? t.activeForm : t.content} />
        ))}
      </ul>
    </div>
  );
});
