// The scripted core that the settings window's tests start from: two agent
// installations, the first in use; Managed mode, which the mode command
// stores; every host not detected.
import type { LoaderOverallStatus } from "../shared/commands";
import type { Script } from "./fakeBridge";

export const brew = { path: "/opt/homebrew/bin/claude", version: "2.0.1", source: "homebrew", installation_type: "System" };
export const local = { path: "/home/u/.local/bin/claude", version: null, source: "local-bin", installation_type: "System" };

// Four host rows; hosts not named are not detected.
export function loaderStatuses(overall: Partial<Record<string, LoaderOverallStatus>>) {
  return {
    statuses: ["blender", "sketchup", "rhino", "revit"].map((software) => ({
      software,
      versions: [],
      overall_status: overall[software] ?? ("not_detected" as LoaderOverallStatus),
    })),
  };
}

export function settingsScript(extra: Script = {}): Script {
  let mode: "managed" | "byok" = "managed";
  return {
    get_claude_binary_path: brew.path,
    get_analytics_state: "unset",
    list_claude_installations: [brew, local],
    get_current_claude_mode: () => mode,
    set_claude_mode_command: ({ mode: m }) => {
      mode = m;
      return null;
    },
    set_claude_binary_path: null,
    set_analytics_state: null,
    get_loader_status: loaderStatuses({}),
    ...extra,
  };
}
