// The window's access to the shared store file .corvanta-store.json through
// the frame's key-value store. Every change is one atomic update of one entry
// of a top-level map (read, change and write under the file's lock in the
// core), so no writer's change to another entry is ever lost.
import { plugin } from "./ipc";
import type { ToolState } from "./types";

export const STORE_FILE = ".corvanta-store.json";

let handle: Promise<number> | null = null;

// Opened on first use and kept for the window's life; a failed open is tried
// again on the next use.
function rid(): Promise<number> {
  if (!handle) {
    handle = plugin("plugin:store|load", { path: STORE_FILE });
    handle.catch(() => {
      handle = null;
    });
  }
  return handle;
}

async function read(key: string): Promise<unknown> {
  const [value, present] = await plugin("plugin:store|get", { rid: await rid(), key });
  return present ? value : undefined;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

async function mergeEntry(key: string, entry: string, fields: Record<string, unknown>): Promise<void> {
  await plugin("plugin:store|update", { rid: await rid(), key, entry, merge: fields });
}

async function deleteEntry(key: string, entry: string): Promise<void> {
  await plugin("plugin:store|update", { rid: await rid(), key, entry, delete: true });
}

export const StoreFileService = {
  async getToolState(toolId: string): Promise<ToolState | undefined> {
    const states = await StoreFileService.getAllToolStates();
    const s = states[toolId];
    return isObject(s) ? (s as ToolState) : undefined;
  },

  async getAllToolStates(): Promise<Record<string, ToolState>> {
    const states = await read("toolStates");
    return isObject(states) ? (states as Record<string, ToolState>) : {};
  },

  setToolState(toolId: string, fields: Partial<ToolState>): Promise<void> {
    return mergeEntry("toolStates", toolId, fields);
  },

  // Flips the stored flag in one operation of the store (a missing entry or
  // flag counts as on); resolves with the new flag.
  async toggleToolEnabled(toolId: string): Promise<boolean> {
    const next = await plugin("plugin:store|update", { rid: await rid(), key: "toolStates", entry: toolId, toggle: "isEnabled" });
    return next === true;
  },

  deleteToolState(toolId: string): Promise<void> {
    return deleteEntry("toolStates", toolId);
  },

  deleteClaudeSession(toolId: string): Promise<void> {
    return deleteEntry("claudeSessions", toolId);
  },

  // The settings object, or undefined when the file has none.
  async getSettings(): Promise<Record<string, unknown> | undefined> {
    const s = await read("settings");
    return isObject(s) ? s : undefined;
  },

  // Gives a setting its default only when it has none (missing, null or the
  // empty text), in one operation of the store, so that a choice made
  // meanwhile stays; resolves with the setting's value after.
  settingDefault(name: string, value: unknown): Promise<unknown> {
    return rid().then((r) => plugin("plugin:store|update", { rid: r, key: "settings", entry: name, default: value }));
  },

  deleteSetting(name: string): Promise<void> {
    return deleteEntry("settings", name);
  },
};

// For tests: forget the handle, as a new window would.
export function resetStoreFileHandle(): void {
  handle = null;
}
