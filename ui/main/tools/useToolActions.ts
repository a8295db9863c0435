// The per-tool actions of My Tools, shared by cards and rows.
import { useState } from "react";
import { call } from "../../shared/commands";
import { StoreFileService } from "../../shared/storeFile";
import { useStore } from "../app/store";
import type { SavedTool } from "../../shared/types";
import { isEnabled } from "./toolList";

export function useToolActions(tool: SavedTool, onDelete: (tool: SavedTool) => void) {
  const [shownEnabled, setShownEnabled] = useState(() => isEnabled(tool));
  const [toggling, setToggling] = useState(false);

  const toggle = async () => {
    if (toggling) return;
    const former = shownEnabled;
    setShownEnabled(!former);
    setToggling(true);
    try {
      await useStore.getState().toggleToolEnabled(tool.id);
    } catch {
      // Show what the store file holds now; when even that cannot be read,
      // the state shown before the click.
      try {
        const state = await StoreFileService.getToolState(tool.id);
        setShownEnabled(state?.isEnabled !== false);
      } catch {
        setShownEnabled(former);
      }
    } finally {
      setToggling(false);
    }
  };

  const edit = () => {
    useStore.getState().startToolEdit(tool);
  };

  const viewFolder = async () => {
    if (!tool.workspaceId) return;
    try {
      const path = await useStore.getState().getWorkspacePath(tool.workspaceId);
      await call("open_folder_native", { path });
    } catch (e) {
      console.error("Failed to open folder:", e);
    }
  };

  const duplicate = async () => {
    // The store writes the failure to the console; nothing else shows it.
    await useStore.getState().duplicateTool(tool.id).catch(() => {});
  };

  const requestDelete = () => {
    onDelete(tool);
  };

  return { shownEnabled, toggling, toggle, edit, viewFolder, duplicate, requestDelete };
}

// Deletes a tool; when it is the one open in the builder chat, the chat lets
// go of its workspace, the tool and its backups as well.
export async function deleteSavedTool(tool: SavedTool): Promise<void> {
  if (!tool.workspaceId) return;
  const s = useStore.getState();
  const openInChat = s.activeWorkspaceId === tool.id || s.currentTool?.id === tool.id;
  await s.deleteTool(tool.workspaceId, tool.id);
  if (openInChat) {
    const after = useStore.getState();
    after.setActiveWorkspaceId(null);
    after.setCurrentTool(null);
    useStore.setState({ toolVersions: [] });
  }
}
