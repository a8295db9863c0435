// The app store's shape, one interface per area: each slice builds one of
// them, and the store is all of them together.
import type { AnalyticsState, ClaudeMode, GitVersion, SoftwareType, User } from "../../../shared/commands";
import type { ChatMessage, SavedTool, ToolUpdateStatus, View } from "../../../shared/types";

// Which view shows, for which host program.
export interface ViewState {
  selectedSoftware: SoftwareType;
  currentView: View;
  showBackupHistory: boolean;
}

export interface ViewActions {
  setSelectedSoftware(software: SoftwareType): void;
  setCurrentView(view: View): void;
  setShowBackupHistory(flag: boolean): void;
  toggleBackupHistory(): void;
}

// The conversation with the agent about the open tool.
export interface ChatState {
  isPlanMode: boolean;
  isEditingTool: boolean;
  planComplete: boolean;
  lastPlan: string | null;
  messages: ChatMessage[];
  sessionId: string | null;
  prefillInput: string | null;
}

export interface ChatActions {
  setSessionId(id: string | null): void;
  setPrefillInput(text: string | null): void;
  setIsPlanMode(flag: boolean): void;
  setPlanComplete(flag: boolean, plan?: string | null): void;
  addMessage(message: ChatMessage): void;
  clearMessages(): void;
  startToolEdit(tool: SavedTool): void;
}

// The saved tools, their workspaces and the open one.
export interface ToolsState {
  activeWorkspaceId: string | null;
  currentTool: SavedTool | null;
  savedTools: SavedTool[];
  toolUpdateStatus: Record<string, ToolUpdateStatus>;
}

export interface ToolsActions {
  setCurrentTool(tool: SavedTool | null): void;
  setActiveWorkspaceId(id: string | null): void;
  createToolWorkspace(softwareType: SoftwareType): Promise<string>;
  getWorkspacePath(workspaceId: string): Promise<string>;
  /** The folder of a workspace as last looked up in this window, or null. */
  knownWorkspacePath(workspaceId: string): string | null;
  /** Looks the folder up ahead of a send, quietly. */
  prefetchWorkspacePath(workspaceId: string): void;
  loadAllTools(): Promise<void>;
  saveTool(workspaceId: string, tool: SavedTool): Promise<string>;
  toggleToolEnabled(toolId: string): Promise<void>;
  deleteTool(workspaceId: string, toolId: string): Promise<void>;
  updateToolInfo(toolId: string, name: string, description: string): Promise<void>;
  duplicateTool(sourceToolId: string): Promise<string>;
  checkClonedToolUpdates(): Promise<void>;
}

// The saved versions of the open tool.
export interface VersionsState {
  toolVersions: GitVersion[];
  hasUnsavedChanges: boolean;
  isRollingBack: boolean;
}

export interface VersionsActions {
  saveToolVersion(workspaceId: string, toolId: string, message: string): Promise<string>;
  getToolVersions(toolId: string): Promise<void>;
  rollbackToVersion(workspaceId: string, commitHash: string): Promise<void>;
  checkUnsavedChanges(workspaceId: string): Promise<void>;
  checkGitInitialized(toolId: string): Promise<boolean>;
  initGitRepository(toolId: string): Promise<void>;
}

// The sign-in.
export interface AuthState {
  isAuthenticated: boolean;
  authUser: User | null;
  // Why a stored sign-in could not be restored at the start, for the sign-in
  // screen to say; null when there is nothing to say.
  storedSignInFailure: string | null;
}

export interface AuthActions {
  setAuthUser(user: User | null): void;
  login(): Promise<void>;
  handleAuthCallback(code: string): Promise<void>;
  logout(): Promise<void>;
  checkAuthStatus(): Promise<void>;
  refreshToken(): Promise<void>;
  executeWithTokenRefresh<T>(request: (token: string) => Promise<T>): Promise<T>;
}

// The consent to usage statistics and their events.
export interface AnalyticsSliceState {
  analyticsState: AnalyticsState;
}

export interface AnalyticsActions {
  setAnalyticsState(state: AnalyticsState): Promise<void>;
  checkFirstRun(): Promise<boolean>;
  initializeSettings(): Promise<void>;
  sendAnalyticsEvent(category: string, data: Record<string, unknown>): Promise<void>;
}

// Which agent account the runs use.
export interface ModeState {
  claudeMode: ClaudeMode;
}

export interface ModeActions {
  getClaudeMode(): Promise<ClaudeMode>;
  setClaudeMode(mode: ClaudeMode): Promise<void>;
}

export type StoreState = ViewState & ChatState & ToolsState & VersionsState & AuthState & AnalyticsSliceState & ModeState;
export type StoreActions = ViewActions &
  ChatActions &
  ToolsActions &
  VersionsActions &
  AuthActions &
  AnalyticsActions &
  ModeActions;
export type Store = StoreState & StoreActions;

// What a slice is given: zustand's set and get over the whole store.
export type SetStore = (partial: Partial<Store> | ((s: Store) => Partial<Store>)) => void;
export type GetStore = () => Store;
