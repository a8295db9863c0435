// The app store of a window: state and actions of the main window's views.
// One instance per window, created with the defaults below when it loads;
// nothing of it is written to disk by the store itself.
import { create } from "zustand";
import { call } from "./commands";
import type { AnalyticsState, ClaudeMode, GitVersion, SoftwareType, TokenSet, User } from "./commands";
import { AuthTokenStorage } from "./authTokens";
import { openUrl } from "./opener";
import { StoreFileService } from "./storeFile";
import { nonEmpty } from "./text";
import { ToolService } from "./toolService";
import type { ChatMessage, SavedTool, ToolUpdateStatus, View } from "./types";
import type { LibraryApi } from "./library/LibraryApi";
import { cloneList, updateStatusMap } from "./library/logic";

export const NOT_AUTHENTICATED = "NOT_AUTHENTICATED";
export const SESSION_EXPIRED = "Session expired. Please log in again.";
const MAX_REFRESHES = 3;

// The library client's update check, given the bearer token.
export type LibraryUpdateCheck = LibraryApi["checkLibraryToolUpdates"];

let libraryUpdateCheck: LibraryUpdateCheck | null = null;

// The cloud library client registers its update check here.
export function setLibraryUpdateCheck(check: LibraryUpdateCheck | null): void {
  libraryUpdateCheck = check;
}

export interface StoreState {
  selectedSoftware: SoftwareType;
  currentView: View;
  isPlanMode: boolean;
  isEditingTool: boolean;
  showBackupHistory: boolean;
  planComplete: boolean;
  lastPlan: string | null;
  messages: ChatMessage[];
  sessionId: string | null;
  prefillInput: string | null;
  activeWorkspaceId: string | null;
  currentTool: SavedTool | null;
  toolVersions: GitVersion[];
  savedTools: SavedTool[];
  hasUnsavedChanges: boolean;
  isRollingBack: boolean;
  toolUpdateStatus: Record<string, ToolUpdateStatus>;
  analyticsState: AnalyticsState;
  isAuthenticated: boolean;
  authUser: User | null;
  // Why a stored sign-in could not be restored at the start, for the sign-in
  // screen to say; null when there is nothing to say.
  storedSignInFailure: string | null;
  claudeMode: ClaudeMode;
}

export interface StoreActions {
  setSelectedSoftware(software: SoftwareType): void;
  setCurrentView(view: View): void;
  setShowBackupHistory(flag: boolean): void;
  setSessionId(id: string | null): void;
  setPrefillInput(text: string | null): void;
  setCurrentTool(tool: SavedTool | null): void;
  setActiveWorkspaceId(id: string | null): void;
  setAuthUser(user: User | null): void;
  toggleBackupHistory(): void;

  setIsPlanMode(flag: boolean): void;
  setPlanComplete(flag: boolean, plan?: string | null): void;
  addMessage(message: ChatMessage): void;
  clearMessages(): void;
  startToolEdit(tool: SavedTool): void;

  createToolWorkspace(softwareType: SoftwareType): Promise<string>;
  getWorkspacePath(workspaceId: string): Promise<string>;
  /** The folder of a workspace as last looked up in this window, or null. */
  knownWorkspacePath(workspaceId: string): string | null;
  /** Looks the folder up ahead of a send, quietly. */
  prefetchWorkspacePath(workspaceId: string): void;
  loadAllTools(): Promise<void>;
  saveTool(workspaceId: string, tool: SavedTool): Promise<string>;
  saveToolVersion(workspaceId: string, toolId: string, message: string): Promise<string>;
  getToolVersions(toolId: string): Promise<void>;
  rollbackToVersion(workspaceId: string, commitHash: string): Promise<void>;
  checkUnsavedChanges(workspaceId: string): Promise<void>;
  checkGitInitialized(toolId: string): Promise<boolean>;
  initGitRepository(toolId: string): Promise<void>;
  toggleToolEnabled(toolId: string): Promise<void>;
  deleteTool(workspaceId: string, toolId: string): Promise<void>;
  updateToolInfo(toolId: string, name: string, description: string): Promise<void>;
  duplicateTool(sourceToolId: string): Promise<string>;
  checkClonedToolUpdates(): Promise<void>;

  login(): Promise<void>;
  handleAuthCallback(code: string): Promise<void>;
  logout(): Promise<void>;
  checkAuthStatus(): Promise<void>;
  refreshToken(): Promise<void>;
  executeWithTokenRefresh<T>(request: (token: string) => Promise<T>): Promise<T>;
  getClaudeMode(): Promise<ClaudeMode>;
  setClaudeMode(mode: ClaudeMode): Promise<void>;
  setAnalyticsState(state: AnalyticsState): Promise<void>;
  checkFirstRun(): Promise<boolean>;
  initializeSettings(): Promise<void>;
  sendAnalyticsEvent(category: string, data: Record<string, unknown>): Promise<void>;
}

export type Store = StoreState & StoreActions;

export function initialState(): StoreState {
  return {
    selectedSoftware: "blender",
    currentView: "mytools",
    isPlanMode: true,
    isEditingTool: false,
    showBackupHistory: false,
    planComplete: false,
    lastPlan: null,
    messages: [],
    sessionId: null,
    prefillInput: null,
    activeWorkspaceId: null,
    currentTool: null,
    toolVersions: [],
    savedTools: [],
    hasUnsavedChanges: false,
    isRollingBack: false,
    toolUpdateStatus: {},
    analyticsState: "unset",
    isAuthenticated: false,
    authUser: null,
    storedSignInFailure: null,
    claudeMode: "managed",
  };
}

// Writes the console text of a failed action, then passes the failure on.
// The workspaces' folders as last looked up: a send starts its run with the
// folder known, in the click's own task, instead of after a round trip that
// waits behind the chat's drawing of the request.
const workspacePaths = new Map<string, string>();

async function lookUpWorkspacePath(workspaceId: string): Promise<string> {
  const path = await call("get_workspace_path", { workspaceId });
  workspacePaths.set(workspaceId, path);
  return path;
}

async function failing<T>(text: string, body: () => Promise<T>): Promise<T> {
  try {
    return await body();
  } catch (e) {
    console.error(text, e);
    throw e;
  }
}

function expiresAt(tokens: TokenSet): number {
  const seconds = tokens.expires_in ? tokens.expires_in : 3600;
  return Date.now() + seconds * 1000;
}

async function decodeUser(tokens: TokenSet): Promise<User | null> {
  return nonEmpty(tokens.id_token) ? call("decode_user_from_token", { idToken: tokens.id_token }) : null;
}

// Keeps the expiry and user id of the sign-in in the store file; a failure
// never fails the sign-in.
async function syncTokenToStore(tokens: TokenSet, user: User | null): Promise<void> {
  if (!user || !nonEmpty(tokens.access_token)) return;
  const bearer = AuthTokenStorage.getBearerToken(tokens);
  if (!bearer) return;
  try {
    await call("update_auth_token_in_store", { accessToken: bearer, expiresAt: expiresAt(tokens), userId: user.id });
  } catch (e) {
    console.error("Failed to sync token to store:", e);
  }
}

function httpStatus(e: unknown): number | undefined {
  if (typeof e === "object" && e !== null && "status" in e) {
    const s = (e as { status?: unknown }).status;
    return typeof s === "number" ? s : undefined;
  }
  return undefined;
}

export const useStore = create<Store>()((set, get) => {
  // Requests that meet a 401 while a renewal runs wait for that renewal
  // instead of starting their own; sign-outs of the wrapper are shared the
  // same way, so the user is signed out once.
  let renewal: Promise<boolean> | null = null;
  let signingOut: Promise<void> | null = null;

  function signOutOnce(): Promise<void> {
    if (!signingOut) {
      signingOut = get()
        .logout()
        .catch(() => {
          // The session has ended either way; logout wrote its own console text.
        })
        .finally(() => {
          signingOut = null;
        });
    }
    return signingOut;
  }

  function renew(): Promise<boolean> {
    if (!renewal) {
      renewal = (async () => {
        try {
          await get().refreshToken();
          if (!(await AuthTokenStorage.getStoredTokens())) throw "Failed to get new tokens after refresh";
          return true;
        } catch (e) {
          console.error("Token refresh failed:", e);
          await signOutOnce();
          return false;
        }
      })().finally(() => {
        renewal = null;
      });
    }
    return renewal;
  }

  return {
    ...initialState(),

    setSelectedSoftware: (selectedSoftware) => set({ selectedSoftware }),
    setCurrentView: (currentView) => set({ currentView }),
    setShowBackupHistory: (showBackupHistory) => set({ showBackupHistory }),
    setSessionId: (sessionId) => set({ sessionId }),
    setPrefillInput: (prefillInput) => set({ prefillInput }),
    setCurrentTool: (currentTool) => set({ currentTool }),
    setActiveWorkspaceId: (activeWorkspaceId) => set({ activeWorkspaceId }),
    setAuthUser: (authUser) => set({ authUser }),
    toggleBackupHistory: () => set((s) => ({ showBackupHistory: !s.showBackupHistory })),

    setIsPlanMode: (isPlanMode) => set({ isPlanMode, planComplete: false, lastPlan: null }),
    setPlanComplete: (planComplete, plan) => set({ planComplete, lastPlan: nonEmpty(plan) ? plan : null }),
    addMessage: (message) => set((s) => ({ messages: [...s.messages, message] })),
    clearMessages: () =>
      set((s) => ({
        messages: [],
        sessionId: null,
        isEditingTool: false,
        ...(s.isRollingBack ? {} : { currentTool: null, activeWorkspaceId: null }),
      })),
    startToolEdit: (tool) =>
      set({
        messages: [],
        sessionId: null,
        currentTool: tool,
        activeWorkspaceId: tool.workspaceId ?? null,
        selectedSoftware: tool.softwareType,
        currentView: "generate",
        isEditingTool: true,
        isPlanMode: false,
      }),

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

    login: () =>
      failing("Failed to start login:", async () => {
        await openUrl(await call("start_login"));
      }),

    handleAuthCallback: async (code) => {
      let tokens: TokenSet;
      let user: User | null;
      try {
        tokens = await call("handle_auth_callback", { code });
        await AuthTokenStorage.storeTokens(tokens);
        user = await decodeUser(tokens);
      } catch (e) {
        console.error("Failed to handle auth callback:", e);
        throw e;
      }
      set({ isAuthenticated: true, authUser: user });
      await syncTokenToStore(tokens, user);
    },

    logout: () =>
      failing("Failed to logout:", async () => {
        await openUrl(await call("logout"));
        await AuthTokenStorage.clearStoredTokens();
        await StoreFileService.deleteSetting("authToken");
        set({ isAuthenticated: false, authUser: null });
      }),

    checkAuthStatus: async () => {
      try {
        AuthTokenStorage.takeReadFailure();
        const tokens = await AuthTokenStorage.getStoredTokens();
        if (!tokens) {
          set({ isAuthenticated: false, authUser: null, storedSignInFailure: AuthTokenStorage.takeReadFailure() ?? null });
          return;
        }
        const user = await decodeUser(tokens);
        set({ isAuthenticated: true, authUser: user });
        await syncTokenToStore(tokens, user);
      } catch (e) {
        console.error("Failed to check auth status:", e);
        set({ isAuthenticated: false, authUser: null });
      }
    },

    refreshToken: async () => {
      let fresh: TokenSet;
      try {
        const tokens = await AuthTokenStorage.getStoredTokens();
        if (!tokens || !nonEmpty(tokens.refresh_token)) throw "No refresh token available";
        fresh = await call("refresh_access_token", { refreshToken: tokens.refresh_token });
        await AuthTokenStorage.storeTokens(fresh);
      } catch (e) {
        console.error("Failed to refresh token:", e);
        try {
          await AuthTokenStorage.clearStoredTokens();
        } catch {
          // nothing more to clear
        }
        set({ isAuthenticated: false, authUser: null });
        throw e;
      }
      const user = get().authUser;
      await syncTokenToStore(fresh, user);
    },

    executeWithTokenRefresh: async <T,>(request: (token: string) => Promise<T>): Promise<T> => {
      for (let refreshes = 0; ; refreshes++) {
        const tokens = await AuthTokenStorage.getStoredTokens();
        const bearer = AuthTokenStorage.getBearerToken(tokens);
        if (!tokens || !bearer) throw NOT_AUTHENTICATED;
        try {
          return await request(bearer);
        } catch (e) {
          if (httpStatus(e) !== 401) throw e;
        }
        if (refreshes >= MAX_REFRESHES) {
          console.error("Max token refresh retries reached, logging out...");
          await signOutOnce();
          throw SESSION_EXPIRED;
        }
        console.error(`Token expired (attempt ${refreshes + 1}/${MAX_REFRESHES}), attempting to refresh...`);
        // Another request may have renewed the set since this one was sent, or
        // its failed renewal may have ended the session already.
        const current = AuthTokenStorage.getBearerToken(await AuthTokenStorage.getStoredTokens());
        if (!current && !renewal) throw SESSION_EXPIRED;
        if (current && current !== bearer) continue;
        if (!nonEmpty(tokens.refresh_token) && !renewal) {
          await signOutOnce();
          throw SESSION_EXPIRED;
        }
        if (!(await renew())) throw SESSION_EXPIRED;
        console.error("Token refreshed successfully, retrying request...");
      }
    },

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

    setAnalyticsState: async (state) => {
      set({ analyticsState: state });
      if (state === "unset") return;
      try {
        await call("set_analytics_consent", { enabled: state === "enabled" });
      } catch (e) {
        console.error(e);
        throw e;
      }
    },

    checkFirstRun: async () => {
      try {
        if (await call("is_first_run")) {
          set({ analyticsState: "unset" });
          return true;
        }
        set({ analyticsState: await call("get_analytics_state") });
        return false;
      } catch (e) {
        console.error("Failed to check first run:", e);
        set({ analyticsState: "unset" });
        return true;
      }
    },

    initializeSettings: async () => {
      try {
        set({ analyticsState: await call("get_analytics_state") });
      } catch (e) {
        console.error("Failed to initialize settings:", e);
      }
    },

    sendAnalyticsEvent: async (category, data) => {
      try {
        const s = get();
        if (category !== "app_launch" && s.analyticsState !== "enabled") return;
        if (!s.authUser || !nonEmpty(s.authUser.id)) return;
        const label: Record<string, unknown> = { ...data, userId: s.authUser.id, timestamp: Date.now() };
        if (category !== "app_launch") {
          label.sessionId = s.sessionId ?? null;
          label.softwareType = s.selectedSoftware;
        }
        const tokens = await AuthTokenStorage.getStoredTokens();
        await call("send_analytics_event", {
          category,
          action: category,
          label: JSON.stringify(label),
          value: null,
          accessToken: AuthTokenStorage.getBearerToken(tokens) ?? null,
        });
      } catch (e) {
        console.error("Failed to send analytics event:", e);
      }
    },
  };
});

// Runs one cloud request with the bearer token, renewing the token set on 401.
export function executeWithTokenRefresh<T>(request: (token: string) => Promise<T>): Promise<T> {
  return useStore.getState().executeWithTokenRefresh(request);
}
