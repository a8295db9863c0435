// One library tool in the grid, with its view, clone, edit and delete controls.
import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { CLOUD_REQUEST } from "../../shared/queryClient";
import { Copy, Eye, Pencil, Trash2 } from "lucide-react";
import { executeWithTokenRefresh } from "../app/store";
import { canManageLibraryTool } from "../../shared/library/claims";
import { errorText } from "../../shared/errorText";
import { libraryApi } from "../../shared/library/client";
import type { LibraryTool } from "../../shared/library/LibraryApi";
import { localDate } from "../../shared/library/logic";
import { softwareLabel } from "../../shared/softwareLabel";
import { useUserClaims } from "./useUserClaims";
import LibraryDeleteModal from "./LibraryDeleteModal";
import LibraryEditModal from "./LibraryEditModal";
import LibraryToolDetailsModal from "./LibraryToolDetailsModal";
import { useClone } from "./useClone";
import { LIBRARY_TOOLS_KEY } from "./useLibraryTools";

export function CloneProgress({ progress }: { progress: number | null }) {
  return progress === null ? (
    <progress className="progress progress-primary w-full" aria-label="Clone progress" />
  ) : (
    <progress className="progress progress-primary w-full" aria-label="Clone progress" value={Math.round(progress * 100)} max={100} />
  );
}

export default function LibraryToolCard({ tool }: { tool: LibraryTool }) {
  const { data: claims } = useUserClaims();
  const queryClient = useQueryClient();
  const { cloning, cloned, clonedAs, progress, clone } = useClone(tool);
  const [showDetails, setShowDetails] = useState(false);
  const [showEdit, setShowEdit] = useState(false);
  const [showDelete, setShowDelete] = useState(false);
  const remove = useMutation({
    mutationFn: () => executeWithTokenRefresh((t) => libraryApi.deleteLibraryTool(t, tool.toolId)),
    onSuccess: async () => {
      setShowDelete(false);
      await queryClient.invalidateQueries({ queryKey: [LIBRARY_TOOLS_KEY] });
    },
    onError: (err) => {
      console.error("Failed to delete tool:", err);
      window.alert("Failed to delete tool: " + errorText(err));
    },
    ...CLOUD_REQUEST,
  });
  const deleting = remove.isPending;
  const manage = canManageLibraryTool(claims, tool);
  const orgLabel = tool.organizationName || "Organization";

  return (
    <div className="card bg-base-100 border-base-300 border shadow-sm" data-testid="library-card" data-tool-id={tool.toolId}>
      <div className="card-body gap-2 p-4">
        <h2 className="card-title text-base break-words">{tool.name}</h2>
        <div className="flex flex-wrap gap-1">
          {tool.organizationId && (
            <span className="badge badge-info badge-sm max-w-full truncate" title={orgLabel}>
              {orgLabel}
            </span>
          )}
          <span className="badge badge-outline badge-sm">{softwareLabel(tool.softwareType)}</span>
        </div>
        <p className="line-clamp-2 text-sm opacity-80 break-words">{tool.description}</p>
        <p className="text-xs opacity-70">{"Updated " + localDate(tool.updatedAt)}</p>
        {cloning && <CloneProgress progress={progress} />}
        <p role="status" className="text-success text-sm break-words empty:hidden" data-testid="clone-status">
          {clonedAs && !cloning ? `Added to My Tools as "${clonedAs}"` : ""}
        </p>
        {/* One row at the window's smallest width: the buttons keep their size and close up. */}
        <div className="card-actions mt-1 flex-nowrap justify-end gap-1">
          <button type="button" className="btn btn-ghost btn-sm" onClick={() => setShowDetails(true)}>
            <Eye className="h-4 w-4" />
            View
          </button>
          {manage && (
            <>
              <button type="button" className="btn btn-ghost btn-sm" disabled={deleting} onClick={() => setShowEdit(true)}>
                <Pencil className="h-4 w-4" />
                Edit
              </button>
              <button type="button" className="btn btn-ghost btn-sm text-error" disabled={deleting} onClick={() => setShowDelete(true)}>
                <Trash2 className="h-4 w-4" />
                {deleting ? "Deleting..." : "Delete"}
              </button>
            </>
          )}
          {/* Busy and done are marked, not greyed out, so that they stay readable; neither clones again. */}
          <button
            type="button"
            className={`btn btn-sm btn-busy ${cloned ? "btn-success" : "btn-primary"}`}
            aria-disabled={cloning || cloned}
            onClick={cloning || cloned ? undefined : clone}
          >
            {cloning ? <span className="loading loading-spinner loading-xs" /> : <Copy className="h-4 w-4" />}
            {cloning ? "Cloning..." : cloned ? "Cloned!" : "Clone"}
          </button>
        </div>
      </div>
      <LibraryToolDetailsModal open={showDetails} onClose={() => setShowDetails(false)} tool={tool} onClone={clone} cloning={cloning} />
      {showEdit && <LibraryEditModal open={showEdit} onClose={() => setShowEdit(false)} tool={tool} />}
      <LibraryDeleteModal
        open={showDelete}
        onClose={() => setShowDelete(false)}
        onConfirm={() => remove.mutate()}
        toolName={tool.name}
        deleting={deleting}
      />
    </div>
  );
}
