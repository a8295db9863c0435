import { Eye, EyeOff } from "lucide-react";
import type { SavedTool } from "../../shared/types";
import { softwareLabel } from "../../shared/softwareLabel";
import { ToolActionsMenu } from "./ToolActionsMenu";
import { useToolActions } from "./useToolActions";

export interface ToolItemProps {
  tool: SavedTool;
  hasUpdate: boolean;
  hasBackups: boolean;
  onDelete(tool: SavedTool): void;
}

export function ToggleButton({ on, busy, onClick }: { on: boolean; busy: boolean; onClick(): void }) {
  return (
    <button
      className={"btn btn-sm gap-1 " + (on ? "btn-success btn-soft" : "btn-ghost")}
      aria-pressed={on}
      disabled={busy}
      onClick={onClick}
    >
      {on ? <Eye size={16} /> : <EyeOff size={16} />}
      {on ? "Active" : "Inactive"}
    </button>
  );
}

export function UpdateDot() {
  return <span className="inline-block h-2 w-2 animate-pulse rounded-full bg-error" title="Update available" />;
}

export function ToolCard({ tool, hasUpdate, hasBackups, onDelete }: ToolItemProps) {
  const a = useToolActions(tool, onDelete);
  return (
    <div className="card bg-base-100 shadow-sm focus-within:z-10" data-testid="tool-card" data-tool-id={tool.id}>
      <div className="card-body gap-3 p-4">
        <div className="flex items-start justify-between gap-2">
          <div className="min-w-0">
            <div className="flex items-center gap-2">
              <h2 className="truncate font-bold">{tool.name}</h2>
              {hasUpdate && <UpdateDot />}
            </div>
            <div className="mt-1 flex gap-1">
              <span className="badge badge-outline badge-sm">{softwareLabel(tool.softwareType)}</span>
              {hasBackups && <span className="badge badge-sm">v{tool.version}</span>}
            </div>
          </div>
          <ToolActionsMenu onEdit={a.edit} onDuplicate={a.duplicate} onViewFolder={a.viewFolder} onDelete={a.requestDelete} />
        </div>
        <p className="line-clamp-2 text-sm opacity-70">{tool.description || "No description available"}</p>
        <div className="mt-auto flex items-center justify-between">
          <span className="text-xs opacity-70">{new Date(tool.createdAt).toLocaleDateString()}</span>
          <ToggleButton on={a.shownEnabled} busy={a.toggling} onClick={a.toggle} />
        </div>
      </div>
    </div>
  );
}
