// The saved versions of a tool: saving one, listing them, rolling back, and
// whether the workspace holds unsaved changes.
import { call } from "../../../shared/commands";
import type { SavedTool } from "../../../shared/types";
import { failing } from "./failing";
import type { GetStore, SetStore, VersionsActions, VersionsState } from "./types";

export function initialVersionsState(): VersionsState {
  return { toolVersions: [], hasUnsavedChanges: false, isRollingBack: false };
}

export function versionsSlice(set: SetStore, get: GetStore): VersionsState & VersionsActions {
  return {
    ...initialVersionsState(),

    saveToolVersion: (workspaceId, toolId, message) =>
      failing("Failed to save tool version:", async () => {
        const hash = await call("save_tool_version", { workspaceId, toolId, message });
        await get().getToolVersions(toolId);
        set({ hasUnsavedChanges: false });
        return hash;
      }),

    getToolVersions: async (toolId) => {
      try {
        set({ toolVersions: await call("get_tool_versions", { toolId }) });
      } catch (e) {
        console.error("Failed to get tool versions:", e);
      }
    },

    rollbackToVersion: async (workspaceId, commitHash) => {
      set({ isRollingBack: true });
      const openTool = get().currentTool;
      try {
        await call("rollback_to_version", { workspaceId, commitHash });
      } catch (e) {
        console.error("Failed to rollback to version:", e);
        set({ isRollingBack: false });
        throw e;
      }
      set({ messages: [], sessionId: null, isEditingTool: false });
      const saved = get().savedTools.find((t) => t.workspaceId === workspaceId);
      if (saved) {
        try {
          const file = await call("read_workspace_tool", { workspaceId, softwareType: saved.softwareType });
          const restored: SavedTool = {
            ...saved,
            code: file.code,
            name: file.name,
            description: file.description ? file.description : saved.description,
          };
          if (openTool?.id === saved.id) set({ currentTool: restored });
          await get().saveTool(workspaceId, restored);
          await get().loadAllTools();
        } catch (e) {
          console.error("Failed to reload tool after rollback:", e);
          await get().loadAllTools();
          if (openTool?.id === saved.id) set({ currentTool: saved });
        }
      } else {
        await get().loadAllTools();
      }
      set({ hasUnsavedChanges: false, isRollingBack: false });
      await get().checkUnsavedChanges(workspaceId);
    },

    checkUnsavedChanges: async (workspaceId) => {
      try {
        const changed = await call("has_unsaved_changes", { workspaceId });
        // The flag is the open tool's: a run of another tool that ends meanwhile leaves it alone.
        if (get().activeWorkspaceId === workspaceId) set({ hasUnsavedChanges: changed });
      } catch (e) {
        console.error("Failed to check unsaved changes:", e);
      }
    },

    checkGitInitialized: async (toolId) => {
      try {
        return await call("check_git_initialized", { toolId });
      } catch (e) {
        console.error("Failed to check git status:", e);
        return false;
      }
    },

    initGitRepository: (toolId) =>
      failing("Failed to initialize git repository:", async () => {
        await call("init_git_repository", { toolId });
      }),
  };
}
