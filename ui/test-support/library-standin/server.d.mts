import type { LibraryTool } from "../../shared/library/LibraryApi";

export interface StandinRequest {
  method: string;
  target: string;
  path: string;
  query: string;
  headers: Record<string, string | string[] | undefined>;
  body: Uint8Array;
  // The body parsed as JSON; the tests read into it freely.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  json?: any;
}

export interface StandinRule {
  method?: string;
  path?: string | RegExp;
  status?: number;
  body?: unknown;
  raw?: string;
  contentType?: string;
  delayMs?: number;
  times?: number;
}

export type StandinTool = LibraryTool & { createdAt: string; updatedAt: string };

export interface LibraryStandin {
  readonly url: string;
  tools: StandinTool[];
  files: Map<string, { bytes: Uint8Array; type: string }>;
  log: StandinRequest[];
  clones: Record<string, unknown>[];
  omitUploads: Set<string>;
  makeToken(claims?: Record<string, unknown>, options?: { register?: boolean }): string;
  addTool(
    fields?: Partial<StandinTool>,
    content?: { zip?: Uint8Array; images?: Uint8Array[]; videos?: Uint8Array[] },
  ): StandinTool;
  revokeTokens(): void;
  acceptToken(token: string): void;
  script(rule: StandinRule): void;
  requests(method?: string, path?: string | RegExp): StandinRequest[];
  close(): Promise<void>;
}

export function startLibraryStandin(options?: { port?: number; omitUploads?: string[] }): Promise<LibraryStandin>;

export function storedZip(files: Record<string, string | Uint8Array>): Uint8Array;
