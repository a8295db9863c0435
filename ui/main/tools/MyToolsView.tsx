import { Grid3x3, List, Plus, Search } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { useStore } from "../app/store";
import { Modal } from "../../shared/Modal";
import type { SavedTool } from "../../shared/types";
import { ToolCard } from "./ToolCard";
import { ToolListRow } from "./ToolListRow";
import { HOST_FILTERS, SORT_KEYS, visibleTools, type HostFilter, type SortKey } from "./toolList";
import { deleteSavedTool } from "./useToolActions";

// Asks, one tool after the other, which tools have backups enabled; the
// map is replaced at once when every answer is in.
function useBackupMap(tools: SavedTool[]): Record<string, boolean> {
  const [map, setMap] = useState<Record<string, boolean>>({});
  useEffect(() => {
    if (tools.length === 0) return;
    void (async () => {
      const next: Record<string, boolean> = {};
      for (const t of tools) {
        next[t.id] = await useStore.getState().checkGitInitialized(t.id).catch(() => false);
      }
      setMap(next);
    })();
  }, [tools]);
  return map;
}

function DeleteDialog({ tool, onCancel, onConfirm }: { tool: SavedTool; onCancel(): void; onConfirm(): void }) {
  return (
    <Modal
      label="Delete Tool"
      title="Delete Tool"
      onClose={onCancel}
      footer={
        <>
          <button className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button className="btn btn-error" onClick={onConfirm}>
            Delete
          </button>
        </>
      }
    >
      <p className="py-2">
        Are you sure you want to delete <strong>{tool.name}</strong>? This action cannot be undone.
      </p>
    </Modal>
  );
}

export function MyToolsView() {
  const savedTools = useStore((s) => s.savedTools);
  const toolUpdateStatus = useStore((s) => s.toolUpdateStatus);
  const [form, setForm] = useState<"grid" | "list">("grid");
  const [search, setSearch] = useState("");
  const [host, setHost] = useState<HostFilter>("all");
  const [sort, setSort] = useState<SortKey>("date-newest");
  const [pendingDelete, setPendingDelete] = useState<SavedTool | null>(null);
  const backups = useBackupMap(savedTools);

  useEffect(() => {
    void useStore.getState().loadAllTools();
  }, []);

  const shown = useMemo(() => visibleTools(savedTools, search, host, sort), [savedTools, search, host, sort]);

  const newTool = () => {
    const s = useStore.getState();
    s.clearMessages();
    s.setCurrentTool(null);
    s.setShowBackupHistory(false);
    s.setCurrentView("generate");
  };

  const confirmDelete = () => {
    const tool = pendingDelete;
    setPendingDelete(null);
    if (tool) void deleteSavedTool(tool).catch(() => {});
  };

  const itemProps = (t: SavedTool) => ({
    tool: t,
    hasUpdate: toolUpdateStatus[t.id]?.hasUpdate === true,
    hasBackups: backups[t.id] === true,
    onDelete: setPendingDelete,
  });

  return (
    <div className="flex-1 overflow-y-auto p-6">
      <div className="mb-6 flex flex-col gap-3 sm:flex-row sm:items-center sm:justify-between">
        <h1 className="text-2xl font-bold">My Tools</h1>
        <button className="btn btn-primary gap-2" onClick={newTool}>
          <Plus size={16} />
          New Tool
        </button>
      </div>
      <div className="mb-6 flex flex-col gap-3 sm:flex-row sm:items-center">
        <label className="input flex-1">
          <Search size={16} className="opacity-50" />
          <input type="search" placeholder="Search tools..." value={search} onChange={(e) => setSearch(e.target.value)} />
        </label>
        <select className="select sm:w-44" aria-label="Software" value={host} onChange={(e) => setHost(e.target.value as HostFilter)}>
          {HOST_FILTERS.map((f) => (
            <option key={f.value} value={f.value}>
              {f.label}
            </option>
          ))}
        </select>
        <select className="select sm:w-44" aria-label="Sort" value={sort} onChange={(e) => setSort(e.target.value as SortKey)}>
          {SORT_KEYS.map((k) => (
            <option key={k.value} value={k.value}>
              {k.label}
            </option>
          ))}
        </select>
        <div className="join">
          <button className={"btn join-item" + (form === "grid" ? " btn-primary" : "")} aria-label="Grid view" aria-pressed={form === "grid"} onClick={() => setForm("grid")}>
            <Grid3x3 size={16} />
          </button>
          <button className={"btn join-item" + (form === "list" ? " btn-primary" : "")} aria-label="List view" aria-pressed={form === "list"} onClick={() => setForm("list")}>
            <List size={16} />
          </button>
        </div>
      </div>
      {form === "grid" ? (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4">
          {shown.map((t) => (
            <ToolCard key={t.id} {...itemProps(t)} />
          ))}
        </div>
      ) : (
        <div className="flex flex-col gap-2">
          {shown.map((t) => (
            <ToolListRow key={t.id} {...itemProps(t)} />
          ))}
        </div>
      )}
      {shown.length === 0 && (
        <div className="flex flex-col items-center py-16 text-center opacity-70">
          <Grid3x3 size={64} className="mb-4 opacity-40" />
          <p className="text-lg font-semibold">No tools found</p>
          <p className="text-sm">Try adjusting your filters or generate a new tool</p>
        </div>
      )}
      {pendingDelete && <DeleteDialog tool={pendingDelete} onCancel={() => setPendingDelete(null)} onConfirm={confirmDelete} />}
    </div>
  );
}
