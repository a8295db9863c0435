// Scripted answers of the core for a main window start.
import type { GeneratedTool, TokenSet, User } from "../shared/commands";
import { credentialsScript, storeFileScript, type Script } from "./fakeBridge";

export const TOKENS: TokenSet = { access_token: "acc-1", refresh_token: "ref-1", id_token: "id-1", expires_in: 3600 };
export const ADA: User = { id: "user-1", email: "ada@example.test", name: "Ada Lovelace" };

export const loaders = (...overall: string[]) => ({
  statuses: ["blender", "sketchup", "rhino", "revit"].map((software, i) => ({
    software,
    versions: [],
    overall_status: (overall[i] ?? "not_detected") as "not_detected",
  })),
});

export function tool(id: string, name: string, more: Partial<GeneratedTool> = {}): GeneratedTool {
  return { id, name, softwareType: "blender", code: "", createdAt: 0, version: 0, ...more };
}

export interface Start {
  script: Script;
  // The store file and the credential entry behind the script.
  store: Record<string, unknown>;
  credentials: { value: string | null };
}

export interface StartOptions {
  signedIn?: boolean;
  user?: User | null;
  tools?: GeneratedTool[];
  storeFile?: Record<string, unknown>;
  more?: Script;
}

// A start with Claude Code installed, the analytics choice and the mode
// stored, and (unless told otherwise) a signed-in user.
export function start(opts: StartOptions = {}): Start {
  const file = storeFileScript(opts.storeFile ?? { settings: { claudeMode: "managed", analytics: false } });
  const creds = credentialsScript(opts.signedIn === false ? null : JSON.stringify(TOKENS));
  const tools = opts.tools ?? [];
  const script: Script = {
    ...file.script,
    ...creds.script,
    "plugin:deep-link|get_current": null,
    "plugin:app|version": "0.3.0",
    check_claude_installed: true,
    decode_user_from_token: opts.user === undefined ? ADA : opts.user,
    update_auth_token_in_store: null,
    get_current_claude_mode: "managed",
    sync_config_to_store: null,
    is_first_run: false,
    get_analytics_state: "disabled",
    get_claude_binary_path: "/usr/bin/claude",
    send_analytics_event: null,
    check_for_updates: null,
    load_all_tools: () => tools.map((t) => [t.id, t] as [string, GeneratedTool]),
    check_git_initialized: false,
    get_loader_status: loaders(),
    ...opts.more,
  };
  return { script, store: file.data, credentials: creds.entry };
}
