import { ToggleButton, UpdateDot, type ToolItemProps } from "./ToolCard";
import { ToolActionsMenu } from "./ToolActionsMenu";
import { useToolActions } from "./useToolActions";

export function ToolListRow({ tool, hasUpdate, hasBackups, onDelete }: ToolItemProps) {
  const a = useToolActions(tool, onDelete);
  return (
    <div className="relative flex items-center gap-4 rounded-box bg-base-100 p-4 shadow-sm focus-within:z-10" data-testid="tool-row" data-tool-id={tool.id}>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <h2 className="font-bold">{tool.name}</h2>
          {hasUpdate && <UpdateDot />}
          <span className="badge badge-outline badge-sm">{tool.softwareType}</span>
          {hasBackups && <span className="badge badge-sm">v{tool.version}</span>}
        </div>
        <p className="text-sm opacity-70">{tool.description || "No description available"}</p>
      </div>
      <ToggleButton on={a.shownEnabled} busy={a.toggling} onClick={a.toggle} />
      <ToolActionsMenu onEdit={a.edit} onDuplicate={a.duplicate} onViewFolder={a.viewFolder} onDelete={a.requestDelete} />
    </div>
  );
}
