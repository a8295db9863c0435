// The saved tools and their workspaces: the list, the open tool, and the
// check of cloned library tools for updates.
import { call } from "../../../shared/commands";
import { StoreFileService } from "../../../shared/storeFile";
import { ToolService } from "../../../shared/toolService";
import type { SavedTool } from "../../../shared/types";
import type { LibraryApi } from "../../../shared/library/LibraryApi";
import { cloneList, updateStatusMap } from "../../../shared/library/logic";
import { failing } from "./failing";
import type { GetStore, SetStore, ToolsActions, ToolsState } from "./types";

// The library client's update check, given the bearer token.
export type LibraryUpdateCheck = LibraryApi["checkLibraryToolUpdates"];

let libraryUpdateCheck: LibraryUpdateCheck | null = null;

// The cloud library client registers its update check here.
export function setLibraryUpdateCheck(check: LibraryUpdateCheck | null): void {
  libraryUpdateCheck = check;
}

// The workspaces' folders as last looked up: a send starts its run with the
// folder known, in the click's own task, instead of after a round trip that
// waits behind the chat's drawing of the request.
const workspacePaths = new Map<string, string>();

async function lookUpWorkspacePath(workspaceId: string): Promise<string> {
  const path = await call("get_workspace_path", { workspaceId });
  workspacePaths.set(workspaceId, path);
  return path;
}

export function initialToolsState(): ToolsState {
  return { activeWorkspaceId: null, currentTool: null, savedTools: [], toolUpdateStatus: {} };
}

export function toolsSlice(set: SetStore, get: GetStore): ToolsState & ToolsActions {
  return {
    ...initialToolsState(),

    setCurrentTool: (currentTool) => set({ currentTool }),
    setActiveWorkspaceId: (activeWorkspaceId) => set({ activeWorkspaceId }),

    createToolWorkspace: (softwareType) =>
      failing("Failed to create tool workspace:", async () => {
        const ws = await call("create_tool_workspace", { softwareType });
        set({ activeWorkspaceId: ws.id });
        return ws.id;
      }),

    getWorkspacePath: (workspaceId) => failing("Failed to get workspace path:", () => lookUpWorkspacePath(workspaceId)),
    knownWorkspacePath: (workspaceId) => workspacePaths.get(workspaceId) ?? null,
    prefetchWorkspacePath: (workspaceId) => void lookUpWorkspacePath(workspaceId).catch(() => undefined),

    loadAllTools: async () => {
      try {
        const list = await call("load_all_tools");
        set({ savedTools: list.map(([id, tool]) => ({ ...tool, workspaceId: id })) });
      } catch (e) {
        console.error("Failed to load all tools:", e);
      }
    },

    saveTool: (workspaceId, tool) =>
      failing("Failed to save tool:", async () => {
        const { workspaceId: _listed, ...record } = tool;
        const path = await call("save_tool", { workspaceId, tool: record });
        await get().loadAllTools();
        await get().checkUnsavedChanges(workspaceId);
        return path;
      }),

    toggleToolEnabled: (toolId) =>
      failing("Failed to toggle tool enabled state:", async () => {
        const enabled = await ToolService.toggleToolEnabled(toolId);
        set((s) => ({ savedTools: s.savedTools.map((t) => (t.id === toolId ? { ...t, enabled } : t)) }));
      }),

    deleteTool: (_workspaceId, toolId) =>
      failing("Failed to delete tool:", async () => {
        const tool = get().savedTools.find((t) => t.id === toolId);
        if (!tool) return;
        await ToolService.deleteTool(toolId, tool.softwareType);
        workspacePaths.delete(toolId);
        if (tool.workspaceId) workspacePaths.delete(tool.workspaceId);
        set((s) => ({
          savedTools: s.savedTools.filter((t) => t.id !== toolId),
          currentTool: s.currentTool?.id === toolId ? null : s.currentTool,
        }));
      }),

    updateToolInfo: (toolId, name, description) =>
      failing("Failed to update tool info:", async () => {
        const tool = get().savedTools.find((t) => t.id === toolId) ?? get().currentTool;
        if (!tool) throw "Tool not found";
        await call("update_tool_metadata", {
          request: {
            tool_id: toolId,
            software_type: tool.softwareType,
            ...(name ? { name } : {}),
            ...(description ? { description } : {}),
          },
        });
        const change = (t: SavedTool): SavedTool => ({
          ...t,
          ...(name ? { name } : {}),
          ...(description ? { description } : {}),
        });
        set((s) => ({
          savedTools: s.savedTools.map((t) => (t.id === toolId ? change(t) : t)),
          currentTool: s.currentTool?.id === toolId ? change(s.currentTool) : s.currentTool,
        }));
      }),

    duplicateTool: (sourceToolId) =>
      failing("Failed to duplicate tool:", async () => {
        const id = await call("duplicate_tool", { sourceToolId });
        await get().loadAllTools();
        return id;
      }),

    checkClonedToolUpdates: async () => {
      try {
        if (!get().isAuthenticated) return;
        const states = await StoreFileService.getAllToolStates();
        const clones = cloneList(get().savedTools, states);
        if (clones.length === 0) return;
        const check = libraryUpdateCheck;
        if (!check) throw "The library client is not available";
        const answer = await get().executeWithTokenRefresh((token) => check(token, { clones }));
        // Every local clone of one library tool gets its status.
        set({ toolUpdateStatus: updateStatusMap(clones, answer.updates) });
      } catch (e) {
        console.error("Failed to check tool updates:", e);
      }
    },
  };
}
