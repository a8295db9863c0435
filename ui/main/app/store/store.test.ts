import { describe, expect, it, vi } from "vitest";
import { useStore, initialState, setLibraryUpdateCheck, type Store } from "./index";
import { fail, type Script } from "../../../test-support/fakeBridge";
import { rig } from "../../../test-support/setup";
import type { SavedTool } from "../../../shared/types";

const TOOL_A = "0b7f2d2e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";
const TOOL_B = "1c8e3f3f-9b2c-4d4e-8f5a-6b7c8d9e0f1a";
const TOOL_C = "2d9f4a4a-ac3d-4e5f-9a6b-7c8d9e0f1a2b";

function tool(id: string, extra: Partial<SavedTool> = {}): SavedTool {
  return {
    id,
    workspaceId: id,
    name: "Box Maker",
    softwareType: "blender",
    code: "",
    createdAt: 1700000000000,
    version: 2,
    enabled: true,
    description: "Makes boxes",
    ...extra,
  };
}
const listed = (id: string, extra: Partial<SavedTool> = {}) => {
  const { workspaceId: _w, ...rest } = tool(id, extra);
  return [id, rest] as [string, Omit<SavedTool, "workspaceId">];
};
const user = { id: "u-1", email: "ada@example.test", name: "Ada" };
const tokens = { access_token: "acc", refresh_token: "ref", id_token: "idt", expires_in: 0 };

interface Case {
  name: string;
  script?: Script;
  state?: Partial<Store>;
  file?: Record<string, unknown>;
  tokens?: unknown;
  run: (s: Store) => Promise<unknown> | unknown;
  calls: [string, Record<string, unknown>?][];
  answer?: unknown;
  rejects?: unknown;
  after?: Partial<Store>;
  console?: unknown[];
  fileAfter?: Record<string, unknown>;
}

// Each action: the commands it sends (in order, with their arguments), what it
// answers and the fields it leaves.
const cases: Case[] = [
  {
    name: "createToolWorkspace keeps the new id",
    script: { create_tool_workspace: { id: TOOL_A, name: "New Blender Tool", software_type: "blender", version: 0, description: null, is_enabled: true, created_at: "", updated_at: "" } },
    run: (s) => s.createToolWorkspace("blender"),
    calls: [["create_tool_workspace", { softwareType: "blender" }]],
    answer: TOOL_A,
    after: { activeWorkspaceId: TOOL_A },
  },
  {
    name: "createToolWorkspace failure is passed on",
    script: { create_tool_workspace: fail("Failed to create tool workspace: disk full") },
    run: (s) => s.createToolWorkspace("rhino"),
    calls: [["create_tool_workspace", { softwareType: "rhino" }]],
    rejects: "Failed to create tool workspace: disk full",
    console: ["Failed to create tool workspace:", "Failed to create tool workspace: disk full"],
    after: { activeWorkspaceId: null },
  },
  {
    name: "getWorkspacePath",
    script: { get_workspace_path: "/data/tools/blender/" + TOOL_A },
    run: (s) => s.getWorkspacePath(TOOL_A),
    calls: [["get_workspace_path", { workspaceId: TOOL_A }]],
    answer: "/data/tools/blender/" + TOOL_A,
  },
  {
    name: "loadAllTools lists with workspaceId",
    script: { load_all_tools: [listed(TOOL_A), listed(TOOL_B, { softwareType: "revit" })] },
    run: (s) => s.loadAllTools(),
    calls: [["load_all_tools", {}]],
    after: { savedTools: [tool(TOOL_A), tool(TOOL_B, { softwareType: "revit" })] },
  },
  {
    name: "loadAllTools failure keeps the list and is not passed on",
    script: { load_all_tools: fail("Failed to get store: locked") },
    state: { savedTools: [tool(TOOL_A)] },
    run: (s) => s.loadAllTools(),
    calls: [["load_all_tools", {}]],
    after: { savedTools: [tool(TOOL_A)] },
    console: ["Failed to load all tools:", "Failed to get store: locked"],
  },
  {
    name: "saveTool saves, reloads and checks for changes",
    script: { save_tool: "/t/tool.py", load_all_tools: [listed(TOOL_A)], has_unsaved_changes: true },
    state: { activeWorkspaceId: TOOL_A },
    run: (s) => s.saveTool(TOOL_A, tool(TOOL_A, { code: "print(1)" })),
    calls: [
      ["save_tool", { workspaceId: TOOL_A, tool: listed(TOOL_A, { code: "print(1)" })[1] }],
      ["load_all_tools", {}],
      ["has_unsaved_changes", { workspaceId: TOOL_A }],
    ],
    answer: "/t/tool.py",
    after: { hasUnsavedChanges: true, savedTools: [tool(TOOL_A)] },
  },
  {
    name: "saveTool of a tool that is not open leaves the open tool's flag",
    script: { save_tool: "/t/tool.py", load_all_tools: [listed(TOOL_A)], has_unsaved_changes: true },
    state: { activeWorkspaceId: "other-tool", hasUnsavedChanges: false },
    run: (s) => s.saveTool(TOOL_A, tool(TOOL_A, { code: "print(1)" })),
    calls: [
      ["save_tool", { workspaceId: TOOL_A, tool: listed(TOOL_A, { code: "print(1)" })[1] }],
      ["load_all_tools", {}],
      ["has_unsaved_changes", { workspaceId: TOOL_A }],
    ],
    answer: "/t/tool.py",
    after: { hasUnsavedChanges: false },
  },
  {
    name: "saveToolVersion commits and reloads the backups",
    script: { save_tool_version: "abc123", get_tool_versions: [{ commitHash: "abc123", message: "m", timestamp: 1, versionNumber: 1 }] },
    state: { hasUnsavedChanges: true },
    run: (s) => s.saveToolVersion(TOOL_A, TOOL_A, "First"),
    calls: [
      ["save_tool_version", { workspaceId: TOOL_A, toolId: TOOL_A, message: "First" }],
      ["get_tool_versions", { toolId: TOOL_A }],
    ],
    answer: "abc123",
    after: { hasUnsavedChanges: false, toolVersions: [{ commitHash: "abc123", message: "m", timestamp: 1, versionNumber: 1 }] },
  },
  {
    name: "saveToolVersion failure",
    script: { save_tool_version: fail("") },
    state: { hasUnsavedChanges: true },
    run: (s) => s.saveToolVersion(TOOL_A, TOOL_A, "Again"),
    calls: [["save_tool_version", { workspaceId: TOOL_A, toolId: TOOL_A, message: "Again" }]],
    rejects: "",
    after: { hasUnsavedChanges: true },
    console: ["Failed to save tool version:", ""],
  },
  {
    name: "getToolVersions failure keeps the list",
    script: { get_tool_versions: fail("fatal: bad default revision 'HEAD'") },
    state: { toolVersions: [{ commitHash: "x", message: "y", timestamp: 0, versionNumber: 1 }] },
    run: (s) => s.getToolVersions(TOOL_A),
    calls: [["get_tool_versions", { toolId: TOOL_A }]],
    after: { toolVersions: [{ commitHash: "x", message: "y", timestamp: 0, versionNumber: 1 }] },
    console: ["Failed to get tool versions:", "fatal: bad default revision 'HEAD'"],
  },
  {
    name: "checkUnsavedChanges failure keeps the flag",
    script: { has_unsaved_changes: fail("not a repository") },
    state: { hasUnsavedChanges: true },
    run: (s) => s.checkUnsavedChanges(TOOL_A),
    calls: [["has_unsaved_changes", { workspaceId: TOOL_A }]],
    after: { hasUnsavedChanges: true },
    console: ["Failed to check unsaved changes:", "not a repository"],
  },
  {
    name: "checkGitInitialized answers false on failure",
    script: { check_git_initialized: fail("Failed to load tool metadata: gone") },
    run: (s) => s.checkGitInitialized(TOOL_A),
    calls: [["check_git_initialized", { toolId: TOOL_A }]],
    answer: false,
    console: ["Failed to check git status:", "Failed to load tool metadata: gone"],
  },
  {
    name: "initGitRepository",
    script: { init_git_repository: null },
    run: (s) => s.initGitRepository(TOOL_A),
    calls: [["init_git_repository", { toolId: TOOL_A }]],
  },
  {
    name: "toggleToolEnabled without an entry stores false",
    state: { savedTools: [tool(TOOL_A), tool(TOOL_B)] },
    file: { toolStates: { [TOOL_B]: { isEnabled: true, sourceToolId: "lib-9" } } },
    run: (s) => s.toggleToolEnabled(TOOL_A),
    calls: [
      ["plugin:store|load", { path: ".corvanta-store.json" }],
      ["plugin:store|update", { rid: 1, key: "toolStates", entry: TOOL_A, toggle: "isEnabled" }],
    ],
    after: { savedTools: [tool(TOOL_A, { enabled: false }), tool(TOOL_B)] },
    fileAfter: { toolStates: { [TOOL_A]: { isEnabled: false }, [TOOL_B]: { isEnabled: true, sourceToolId: "lib-9" } } },
  },
  {
    name: "toggleToolEnabled keeps the other fields of the entry",
    state: { savedTools: [tool(TOOL_B, { enabled: false })] },
    file: { toolStates: { [TOOL_B]: { isEnabled: false, sourceToolId: "lib-9", clonedVersion: "3" } } },
    run: (s) => s.toggleToolEnabled(TOOL_B),
    calls: [
      ["plugin:store|load", { path: ".corvanta-store.json" }],
      ["plugin:store|update", { rid: 1, key: "toolStates", entry: TOOL_B, toggle: "isEnabled" }],
    ],
    after: { savedTools: [tool(TOOL_B, { enabled: true })] },
    fileAfter: { toolStates: { [TOOL_B]: { isEnabled: true, sourceToolId: "lib-9", clonedVersion: "3" } } },
  },
  {
    name: "toggleToolEnabled shows the flag it stored, also when the list showed another",
    state: { savedTools: [tool(TOOL_A, { enabled: true })] },
    // The other window switched the tool off after this list was loaded.
    file: { toolStates: { [TOOL_A]: { isEnabled: false } } },
    run: (s) => s.toggleToolEnabled(TOOL_A),
    calls: [
      ["plugin:store|load", { path: ".corvanta-store.json" }],
      ["plugin:store|update", { rid: 1, key: "toolStates", entry: TOOL_A, toggle: "isEnabled" }],
    ],
    after: { savedTools: [tool(TOOL_A, { enabled: true })] },
    fileAfter: { toolStates: { [TOOL_A]: { isEnabled: true } } },
  },
  {
    name: "toggleToolEnabled failure leaves the list",
    script: { "plugin:store|update": fail("The store file is locked") },
    state: { savedTools: [tool(TOOL_A)] },
    run: (s) => s.toggleToolEnabled(TOOL_A),
    calls: [
      ["plugin:store|load", { path: ".corvanta-store.json" }],
      ["plugin:store|update", { rid: 1, key: "toolStates", entry: TOOL_A, toggle: "isEnabled" }],
    ],
    rejects: "The store file is locked",
    after: { savedTools: [tool(TOOL_A)] },
    console: ["Failed to toggle tool enabled state:", "The store file is locked"],
  },
  {
    name: "deleteTool removes the folder, the tool state and the session",
    script: { delete_tool_metadata: null },
    state: { savedTools: [tool(TOOL_A), tool(TOOL_B, { softwareType: "sketchup" })], currentTool: tool(TOOL_B) },
    file: { toolStates: { [TOOL_A]: { isEnabled: true }, [TOOL_B]: { isEnabled: false } }, claudeSessions: { [TOOL_B]: { sessionId: "s" } } },
    run: (s) => s.deleteTool("ignored", TOOL_B),
    calls: [
      ["delete_tool_metadata", { softwareType: "sketchup", toolId: TOOL_B }],
      ["plugin:store|load", { path: ".corvanta-store.json" }],
      ["plugin:store|update", { rid: 1, key: "toolStates", entry: TOOL_B, delete: true }],
      ["plugin:store|update", { rid: 1, key: "claudeSessions", entry: TOOL_B, delete: true }],
    ],
    after: { savedTools: [tool(TOOL_A)], currentTool: null },
    fileAfter: { toolStates: { [TOOL_A]: { isEnabled: true } }, claudeSessions: {} },
  },
  {
    name: "deleteTool of an unknown id sends nothing",
    state: { savedTools: [tool(TOOL_A)] },
    run: (s) => s.deleteTool(TOOL_B, TOOL_B),
    calls: [],
    after: { savedTools: [tool(TOOL_A)] },
  },
  {
    name: "deleteTool stops at a failing step",
    script: { delete_tool_metadata: fail("Failed to delete tool: busy") },
    state: { savedTools: [tool(TOOL_A)] },
    run: (s) => s.deleteTool(TOOL_A, TOOL_A),
    calls: [["delete_tool_metadata", { softwareType: "blender", toolId: TOOL_A }]],
    rejects: "Failed to delete tool: busy",
    after: { savedTools: [tool(TOOL_A)] },
    console: ["Failed to delete tool:", "Failed to delete tool: busy"],
  },
  {
    name: "updateToolInfo sends only the non-empty values",
    script: { update_tool_metadata: { name: "Crate", description: "Makes boxes", software_type: "blender", created_at: "", updated_at: "" } },
    state: { savedTools: [tool(TOOL_A)], currentTool: tool(TOOL_A) },
    run: (s) => s.updateToolInfo(TOOL_A, "Crate", ""),
    calls: [["update_tool_metadata", { request: { tool_id: TOOL_A, software_type: "blender", name: "Crate" } }]],
    after: { savedTools: [tool(TOOL_A, { name: "Crate" })], currentTool: tool(TOOL_A, { name: "Crate" }) },
  },
  {
    name: "updateToolInfo with nothing to change keeps both",
    script: { update_tool_metadata: { name: "Box Maker", description: null, software_type: "blender", created_at: "", updated_at: "" } },
    state: { savedTools: [tool(TOOL_A)] },
    run: (s) => s.updateToolInfo(TOOL_A, "", ""),
    calls: [["update_tool_metadata", { request: { tool_id: TOOL_A, software_type: "blender" } }]],
    after: { savedTools: [tool(TOOL_A)] },
  },
  {
    name: "updateToolInfo of an unknown tool",
    run: (s) => s.updateToolInfo(TOOL_A, "x", "y"),
    calls: [],
    rejects: "Tool not found",
    console: ["Failed to update tool info:", "Tool not found"],
  },
  {
    name: "duplicateTool reloads the list",
    script: { duplicate_tool: TOOL_B, load_all_tools: [listed(TOOL_A), listed(TOOL_B)] },
    run: (s) => s.duplicateTool(TOOL_A),
    calls: [
      ["duplicate_tool", { sourceToolId: TOOL_A }],
      ["load_all_tools", {}],
    ],
    answer: TOOL_B,
    after: { savedTools: [tool(TOOL_A), tool(TOOL_B)] },
  },
  {
    name: "login opens the hosted login",
    script: { start_login: "https://login.example.test/oauth2/authorize?x=1", "plugin:opener|open_url": null },
    run: (s) => s.login(),
    calls: [["start_login", {}], ["plugin:opener|open_url", { url: "https://login.example.test/oauth2/authorize?x=1" }]],
  },
  {
    name: "login failure when the opener refuses",
    script: { start_login: "corvanta://x", "plugin:opener|open_url": fail("Not allowed to open url corvanta://x") },
    run: (s) => s.login(),
    calls: [["start_login", {}], ["plugin:opener|open_url", { url: "corvanta://x" }]],
    rejects: "Not allowed to open url corvanta://x",
    console: ["Failed to start login:", "Not allowed to open url corvanta://x"],
  },
  {
    name: "logout opens the logout page, clears the tokens and the stored sign-in",
    script: { logout: "https://login.example.test/logout", "plugin:opener|open_url": null },
    tokens,
    state: { isAuthenticated: true, authUser: user },
    file: { settings: { authToken: { expires_at: 1, user_id: "u-1" }, claudeMode: "byok" } },
    run: (s) => s.logout(),
    calls: [
      ["logout", {}],
      ["plugin:opener|open_url", { url: "https://login.example.test/logout" }],
      ["plugin:credentials|delete", {}],
      ["plugin:store|load", { path: ".corvanta-store.json" }],
      ["plugin:store|update", { rid: 1, key: "settings", entry: "authToken", delete: true }],
    ],
    after: { isAuthenticated: false, authUser: null },
    fileAfter: { settings: { claudeMode: "byok" } },
  },
  {
    name: "logout keeps the tokens when the command fails",
    script: { logout: fail("offline") },
    tokens,
    state: { isAuthenticated: true, authUser: user },
    run: (s) => s.logout(),
    calls: [["logout", {}]],
    rejects: "offline",
    after: { isAuthenticated: true, authUser: user },
    console: ["Failed to logout:", "offline"],
  },
  {
    name: "handleAuthCallback stores the set, decodes the user and syncs the expiry",
    script: { handle_auth_callback: tokens, decode_user_from_token: user, update_auth_token_in_store: null },
    run: (s) => s.handleAuthCallback("abc"),
    calls: [
      ["handle_auth_callback", { code: "abc" }],
      ["plugin:credentials|set", { value: JSON.stringify(tokens) }],
      ["decode_user_from_token", { idToken: "idt" }],
      ["update_auth_token_in_store", { accessToken: "idt", expiresAt: 1_000_000 + 3_600_000, userId: "u-1" }],
    ],
    after: { isAuthenticated: true, authUser: user },
  },
  {
    name: "handleAuthCallback failure leaves the sign-in state",
    script: { handle_auth_callback: fail("Token exchange failed: 400") },
    run: (s) => s.handleAuthCallback("bad"),
    calls: [["handle_auth_callback", { code: "bad" }]],
    rejects: "Token exchange failed: 400",
    after: { isAuthenticated: false, authUser: null },
    console: ["Failed to handle auth callback:", "Token exchange failed: 400"],
  },
  {
    name: "checkAuthStatus without a set signs out",
    state: { isAuthenticated: true, authUser: user },
    run: (s) => s.checkAuthStatus(),
    calls: [["plugin:credentials|get", {}]],
    after: { isAuthenticated: false, authUser: null },
  },
  {
    name: "checkAuthStatus with a set restores the user",
    script: { decode_user_from_token: user, update_auth_token_in_store: fail("Failed to save store: full") },
    tokens: { ...tokens, expires_in: 120 },
    run: (s) => s.checkAuthStatus(),
    calls: [
      ["plugin:credentials|get", {}],
      ["decode_user_from_token", { idToken: "idt" }],
      ["update_auth_token_in_store", { accessToken: "idt", expiresAt: 1_000_000 + 120_000, userId: "u-1" }],
    ],
    after: { isAuthenticated: true, authUser: user },
    console: ["Failed to sync token to store:", "Failed to save store: full"],
  },
  {
    name: "checkAuthStatus without an identity token: signed in, no user, nothing stored",
    tokens: { access_token: "acc", refresh_token: "ref", expires_in: 3600 },
    run: (s) => s.checkAuthStatus(),
    calls: [["plugin:credentials|get", {}]],
    after: { isAuthenticated: true, authUser: null },
  },
  {
    name: "checkAuthStatus with a text that is not a token set starts signed out",
    tokens: "{not json, secret-token-value",
    run: (s) => s.checkAuthStatus(),
    calls: [["plugin:credentials|get", {}]],
    after: { isAuthenticated: false, authUser: null },
    console: ["Failed to parse stored tokens:", "SyntaxError"],
  },
  {
    name: "refreshToken stores the new set and the new expiry",
    script: { refresh_access_token: { ...tokens, access_token: "acc2", id_token: "idt2", expires_in: 60 }, update_auth_token_in_store: null },
    tokens,
    state: { isAuthenticated: true, authUser: user },
    run: (s) => s.refreshToken(),
    calls: [
      ["plugin:credentials|get", {}],
      ["refresh_access_token", { refreshToken: "ref" }],
      ["plugin:credentials|set", { value: JSON.stringify({ ...tokens, access_token: "acc2", id_token: "idt2", expires_in: 60 }) }],
      ["update_auth_token_in_store", { accessToken: "idt2", expiresAt: 1_000_000 + 60_000, userId: "u-1" }],
    ],
    after: { isAuthenticated: true, authUser: user },
  },
  {
    name: "refreshToken without a refresh token clears the set",
    tokens: { access_token: "acc" },
    state: { isAuthenticated: true, authUser: user },
    run: (s) => s.refreshToken(),
    calls: [["plugin:credentials|get", {}], ["plugin:credentials|delete", {}]],
    rejects: "No refresh token available",
    after: { isAuthenticated: false, authUser: null },
    console: ["Failed to refresh token:", "No refresh token available"],
  },
  {
    name: "getClaudeMode",
    script: { get_current_claude_mode: "byok" },
    run: (s) => s.getClaudeMode(),
    calls: [["get_current_claude_mode", {}]],
    answer: "byok",
    after: { claudeMode: "byok" },
  },
  {
    name: "getClaudeMode failure answers managed and keeps the field",
    script: { get_current_claude_mode: fail("boom") },
    state: { claudeMode: "byok" },
    run: (s) => s.getClaudeMode(),
    calls: [["get_current_claude_mode", {}]],
    answer: "managed",
    after: { claudeMode: "byok" },
    console: ["Failed to get Claude mode:", "boom"],
  },
  {
    name: "setClaudeMode",
    script: { set_claude_mode_command: null },
    run: (s) => s.setClaudeMode("byok"),
    calls: [["set_claude_mode_command", { mode: "byok" }]],
    after: { claudeMode: "byok" },
  },
  {
    name: "setClaudeMode failure keeps the mode",
    script: { set_claude_mode_command: fail("Failed to save Claude mode: full") },
    run: (s) => s.setClaudeMode("byok"),
    calls: [["set_claude_mode_command", { mode: "byok" }]],
    rejects: "Failed to save Claude mode: full",
    after: { claudeMode: "managed" },
    console: ["Failed to set Claude mode:", "Failed to save Claude mode: full"],
  },
  {
    name: "setAnalyticsState stores the consent",
    script: { set_analytics_consent: null },
    run: (s) => s.setAnalyticsState("disabled"),
    calls: [["set_analytics_consent", { enabled: false }]],
    after: { analyticsState: "disabled" },
  },
  {
    name: "setAnalyticsState failure keeps the state as set",
    script: { set_analytics_consent: fail("Failed to save store: full") },
    run: (s) => s.setAnalyticsState("enabled"),
    calls: [["set_analytics_consent", { enabled: true }]],
    rejects: "Failed to save store: full",
    after: { analyticsState: "enabled" },
    console: ["Failed to save store: full"],
  },
  {
    name: "checkFirstRun on a first run",
    script: { is_first_run: true },
    state: { analyticsState: "enabled" },
    run: (s) => s.checkFirstRun(),
    calls: [["is_first_run", {}]],
    answer: true,
    after: { analyticsState: "unset" },
  },
  {
    name: "checkFirstRun with a stored refusal",
    script: { is_first_run: false, get_analytics_state: "disabled" },
    run: (s) => s.checkFirstRun(),
    calls: [["is_first_run", {}], ["get_analytics_state", {}]],
    answer: false,
    after: { analyticsState: "disabled" },
  },
  {
    name: "checkFirstRun failure counts as a first run",
    script: { is_first_run: fail("Failed to get store: x") },
    state: { analyticsState: "enabled" },
    run: (s) => s.checkFirstRun(),
    calls: [["is_first_run", {}]],
    answer: true,
    after: { analyticsState: "unset" },
    console: ["Failed to check first run:", "Failed to get store: x"],
  },
  {
    name: "initializeSettings",
    script: { get_analytics_state: "enabled" },
    run: (s) => s.initializeSettings(),
    calls: [["get_analytics_state", {}]],
    after: { analyticsState: "enabled" },
  },
  {
    name: "initializeSettings failure keeps the state",
    script: { get_analytics_state: fail("x") },
    state: { analyticsState: "disabled" },
    run: (s) => s.initializeSettings(),
    calls: [["get_analytics_state", {}]],
    after: { analyticsState: "disabled" },
    console: ["Failed to initialize settings:", "x"],
  },
  {
    name: "sendAnalyticsEvent app_launch goes out whatever the choice",
    script: { send_analytics_event: null },
    tokens,
    state: { authUser: user, analyticsState: "disabled" },
    run: (s) => s.sendAnalyticsEvent("app_launch", { version: "0.3.0", platform: "linux" }),
    calls: [
      ["plugin:credentials|get", {}],
      [
        "send_analytics_event",
        {
          category: "app_launch",
          action: "app_launch",
          label: JSON.stringify({ version: "0.3.0", platform: "linux", userId: "u-1", timestamp: 1_000_000 }),
          value: null,
          accessToken: "idt",
        },
      ],
    ],
  },
  {
    name: "sendAnalyticsEvent other events need consent",
    state: { authUser: user, analyticsState: "disabled" },
    run: (s) => s.sendAnalyticsEvent("user_message", { length: 3 }),
    calls: [],
  },
  {
    name: "sendAnalyticsEvent carries session and host program",
    script: { send_analytics_event: fail("offline") },
    state: { authUser: user, analyticsState: "enabled", sessionId: "sess-1", selectedSoftware: "rhino" },
    run: (s) => s.sendAnalyticsEvent("user_message", { length: 3 }),
    calls: [
      ["plugin:credentials|get", {}],
      [
        "send_analytics_event",
        {
          category: "user_message",
          action: "user_message",
          label: JSON.stringify({ length: 3, userId: "u-1", timestamp: 1_000_000, sessionId: "sess-1", softwareType: "rhino" }),
          value: null,
          accessToken: null,
        },
      ],
    ],
    console: ["Failed to send analytics event:", "offline"],
  },
  {
    name: "sendAnalyticsEvent sends nothing without a user",
    state: { analyticsState: "enabled" },
    run: (s) => s.sendAnalyticsEvent("app_launch", {}),
    calls: [],
  },
  {
    name: "checkClonedToolUpdates does nothing signed out",
    run: (s) => s.checkClonedToolUpdates(),
    calls: [],
  },
];

describe("app store actions", () => {
  it.each(cases)("$name", async (c) => {
    const r = rig(c.script, { file: c.file, tokens: c.tokens });
    const spy = vi.spyOn(Date, "now").mockReturnValue(1_000_000);
    useStore.setState(c.state ?? {});
    const before = useStore.getState();
    let answer: unknown;
    let rejected: unknown = "<none>";
    try {
      answer = await c.run(before);
    } catch (e) {
      rejected = e;
    }
    spy.mockRestore();
    expect(r.bridge.calls.map((x) => [x.cmd, x.args])).toEqual(c.calls.map(([n, a]) => [n, a ?? {}]));
    if (c.rejects !== undefined) expect(rejected).toBe(c.rejects);
    else expect(rejected).toBe("<none>");
    if ("answer" in c) expect(answer).toEqual(c.answer);
    const after = useStore.getState();
    for (const [k, v] of Object.entries(c.after ?? {})) expect(after[k as keyof Store], k).toEqual(v);
    if (c.console) expect(r.errors).toContainEqual(c.console);
    else expect(r.errors).toEqual([]);
    if (c.fileAfter) expect(r.file).toEqual(c.fileAfter);
    // A token never reaches the console.
    expect(JSON.stringify(r.errors)).not.toMatch(/secret-token-value|"idt"|"ref"/);
  });
});

describe("chat state actions", () => {
  it("plain setters and the chat's own rules", () => {
    rig();
    const s = () => useStore.getState();
    expect(s()).toMatchObject(initialState());
    s().setPlanComplete(true, "The plan");
    expect(s()).toMatchObject({ planComplete: true, lastPlan: "The plan" });
    s().setPlanComplete(true, "");
    expect(s().lastPlan).toBeNull();
    s().setPlanComplete(true, "Again");
    s().setIsPlanMode(false);
    expect(s()).toMatchObject({ isPlanMode: false, planComplete: false, lastPlan: null });
    s().toggleBackupHistory();
    expect(s().showBackupHistory).toBe(true);
    s().addMessage({ id: "1", role: "user", content: "hi", timestamp: 1 });
    s().addMessage({ id: "2", role: "assistant", content: "yes", timestamp: 2 });
    expect(s().messages.map((m) => m.id)).toEqual(["1", "2"]);

    s().startToolEdit(tool(TOOL_A, { softwareType: "sketchup" }));
    expect(s()).toMatchObject({
      messages: [],
      sessionId: null,
      activeWorkspaceId: TOOL_A,
      selectedSoftware: "sketchup",
      currentView: "generate",
      isEditingTool: true,
      isPlanMode: false,
    });
    s().setSessionId("sess");
    // During a restore the open tool stays.
    useStore.setState({ isRollingBack: true });
    s().clearMessages();
    expect(s()).toMatchObject({ sessionId: null, isEditingTool: false, activeWorkspaceId: TOOL_A });
    expect(s().currentTool?.id).toBe(TOOL_A);
    useStore.setState({ isRollingBack: false });
    s().clearMessages();
    expect(s()).toMatchObject({ currentTool: null, activeWorkspaceId: null });
  });
});

describe("rollbackToVersion", () => {
  it("restores, reloads the file into the open tool and saves it", async () => {
    const saved = tool(TOOL_A, { description: "Old" });
    const r = rig({
      rollback_to_version: null,
      read_workspace_tool: { code: "print('v1')", name: "Box v1", description: "", filename: "tool.py" },
      save_tool: "/t/tool.py",
      load_all_tools: [listed(TOOL_A)],
      has_unsaved_changes: false,
    });
    useStore.setState({ savedTools: [saved], currentTool: saved, activeWorkspaceId: TOOL_A, hasUnsavedChanges: true, sessionId: "s" });
    await useStore.getState().rollbackToVersion(TOOL_A, "c0ffee");
    expect(r.bridge.names()).toEqual([
      "rollback_to_version",
      "read_workspace_tool",
      "save_tool",
      "load_all_tools",
      "has_unsaved_changes",
      "load_all_tools",
      "has_unsaved_changes",
    ]);
    expect(r.bridge.callsOf("rollback_to_version")).toEqual([{ workspaceId: TOOL_A, commitHash: "c0ffee" }]);
    expect(r.bridge.callsOf("read_workspace_tool")).toEqual([{ workspaceId: TOOL_A, softwareType: "blender" }]);
    const s = useStore.getState();
    expect(s.currentTool).toMatchObject({ code: "print('v1')", name: "Box v1", description: "Old" });
    expect(s).toMatchObject({ isRollingBack: false, hasUnsavedChanges: false, sessionId: null, activeWorkspaceId: TOOL_A });
  });

  it("a failed restore clears the flag and passes the error on", async () => {
    const r = rig({ rollback_to_version: fail("Invalid commit hash: x") });
    await expect(useStore.getState().rollbackToVersion(TOOL_A, "x")).rejects.toBe("Invalid commit hash: x");
    expect(useStore.getState().isRollingBack).toBe(false);
    expect(r.errors).toContainEqual(["Failed to rollback to version:", "Invalid commit hash: x"]);
  });

  it("a failed reload puts the saved tool back", async () => {
    const saved = tool(TOOL_A);
    const r = rig({
      rollback_to_version: null,
      read_workspace_tool: fail("Tool file tool.py not found in workspace"),
      load_all_tools: [listed(TOOL_A)],
      has_unsaved_changes: false,
    });
    useStore.setState({ savedTools: [saved], currentTool: { ...saved, code: "edited" } });
    await useStore.getState().rollbackToVersion(TOOL_A, "c0ffee");
    expect(useStore.getState().currentTool).toEqual(saved);
    expect(r.errors).toContainEqual(["Failed to reload tool after rollback:", "Tool file tool.py not found in workspace"]);
  });
});

describe("checkClonedToolUpdates", () => {
  it("asks the library about cloned tools and maps the answer to local ids", async () => {
    const r = rig({}, {
      tokens,
      file: {
        toolStates: {
          [TOOL_A]: { isEnabled: true, sourceToolId: "lib-1", clonedVersion: "2" },
          [TOOL_B]: { isEnabled: true, sourceToolId: "lib-2", clonedVersion: "" },
          // The file may hold anything: a version that is not a text is no clone.
          [TOOL_C]: { sourceToolId: "lib-3", clonedVersion: 3 },
        },
      },
    });
    const asked: unknown[] = [];
    setLibraryUpdateCheck(async (token, request) => {
      asked.push([token, request]);
      return { updates: [{ sourceToolId: "lib-1", hasUpdate: true, currentVersion: "3" }, { sourceToolId: "lib-x", hasUpdate: true, currentVersion: "9" }] };
    });
    useStore.setState({ isAuthenticated: true, savedTools: [tool(TOOL_A), tool(TOOL_B), tool(TOOL_C)] });
    await useStore.getState().checkClonedToolUpdates();
    setLibraryUpdateCheck(null);
    expect(asked).toEqual([["idt", { clones: [{ localToolId: TOOL_A, sourceToolId: "lib-1", clonedVersion: "2" }] }]]);
    expect(useStore.getState().toolUpdateStatus).toEqual({ [TOOL_A]: { hasUpdate: true, currentVersion: "3" } });
    expect(r.errors).toEqual([]);
  });
});
