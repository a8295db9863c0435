// Deleting a tool and switching it on or off: the core command plus the
// front end's entries of the store file.
import { call } from "./commands";
import type { SoftwareType } from "./commands";
import { StoreFileService } from "./storeFile";

export const ToolService = {
  async deleteTool(toolId: string, softwareType: SoftwareType): Promise<void> {
    try {
      await call("delete_tool_metadata", { softwareType, toolId });
      await StoreFileService.deleteToolState(toolId);
      await StoreFileService.deleteClaudeSession(toolId);
    } catch (e) {
      console.error("Failed to delete tool:", e);
      throw e;
    }
  },

  // The new flag is the opposite of the stored one (a missing entry counts as
  // on), read and written in one operation of the store.
  async toggleToolEnabled(toolId: string): Promise<boolean> {
    try {
      return await StoreFileService.toggleToolEnabled(toolId);
    } catch (e) {
      console.error("Failed to toggle tool enabled:", e);
      throw e;
    }
  },
};
