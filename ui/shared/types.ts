// Front-end records shared by both windows (the core's own records are in
// commands.ts, generated from the command contract).
import type { GeneratedTool } from "./commands";

export type View = "mytools" | "generate" | "library";

// A tool as the main window holds it: the core's record plus the id it was
// listed under (equal to its id).
export type SavedTool = GeneratedTool & { workspaceId: string };

export interface ToolUpdateStatus {
  hasUpdate: boolean;
  currentVersion: string;
}

export interface QuestionGroup {
  question: string;
  choices: string[];
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant" | "system";
  content: string;
  timestamp: number;
  imagePaths?: string[];
  choices?: string[];
  questionGroups?: QuestionGroup[];
}

// One entry of the store file's toolStates map.
export interface ToolState {
  isEnabled?: boolean;
  sourceToolId?: string;
  clonedVersion?: string;
  [field: string]: unknown;
}

// A failed cloud request; `status` is set when the service answered.
export interface HttpFailure {
  message?: string;
  status?: number;
}
