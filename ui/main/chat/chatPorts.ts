// What the chat needs from the app store, the core and the log, as small
// interfaces, so that its logic runs against fakes in tests.
import type { SoftwareType, WorkspaceToolFile } from "../../shared/commands";
import type { ChatMessage, SavedTool } from "../../shared/types";

export type { SavedTool } from "../../shared/types";

export interface ChatStoreView {
  messages: ChatMessage[];
  selectedSoftware: SoftwareType;
  sessionId: string | null;
  activeWorkspaceId: string | null;
  isEditingTool: boolean;
  isPlanMode: boolean;
  currentTool: SavedTool | null;
  lastPlan: string | null;
  claudeMode: string;
  addMessage(message: ChatMessage): void;
  setSessionId(id: string | null): void;
  setIsPlanMode(flag: boolean): void;
  setPlanComplete(flag: boolean, plan?: string | null): void;
  setCurrentTool(tool: SavedTool | null): void;
  saveTool(workspaceId: string, tool: SavedTool): Promise<unknown>;
  getWorkspacePath(workspaceId: string): Promise<string>;
  /** The folder when already looked up, so that a send need not wait for it. */
  knownWorkspacePath?(workspaceId: string): string | null;
  executeWithTokenRefresh<T>(call: (token: string) => Promise<T>): Promise<T>;
  sendAnalyticsEvent(category: string, data: Record<string, unknown>): Promise<void> | void;
}

export interface LogPort {
  info(category: string, message: string, details?: unknown): void;
  warn(category: string, message: string, details?: unknown): void;
  error(category: string, message: string, details?: unknown): void;
}

export type RunCommand =
  | "execute_claude_code"
  | "execute_claude_planning"
  | "continue_claude_code"
  | "continue_claude_planning"
  | "continue_claude_with_mode_switch";

export interface RunArgs {
  workspaceId: string;
  projectPath: string;
  prompt: string;
  accessToken?: string;
}

export interface CorePort {
  run(command: RunCommand, args: RunArgs): Promise<unknown>;
  readWorkspaceTool(workspaceId: string, softwareType: SoftwareType): Promise<WorkspaceToolFile>;
}

/** The application's version and the platform name, sent with analytics events. */
export interface AppInfo {
  version: string;
  platform: string;
}
