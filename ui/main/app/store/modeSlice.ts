// Which agent account the runs use (managed or the user's own).
import { call } from "../../../shared/commands";
import { failing } from "./failing";
import type { ModeActions, ModeState, SetStore } from "./types";

export function initialModeState(): ModeState {
  return { claudeMode: "managed" };
}

export function modeSlice(set: SetStore): ModeState & ModeActions {
  return {
    ...initialModeState(),

    getClaudeMode: async () => {
      try {
        const mode = await call("get_current_claude_mode");
        set({ claudeMode: mode });
        return mode;
      } catch (e) {
        console.error("Failed to get Claude mode:", e);
        return "managed";
      }
    },

    setClaudeMode: (mode) =>
      failing("Failed to set Claude mode:", async () => {
        await call("set_claude_mode_command", { mode });
        set({ claudeMode: mode });
      }),
  };
}
