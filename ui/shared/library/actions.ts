// The library's multi-step work with its collaborators passed in: cloning a
// library tool into My Tools, the cloned-tools update check, and the publish
// and edit runs (service request, then the parallel uploads).
// Errors: each step's own error passes on, except where a step is marked as
// best effort (the clone record and the clone bookkeeping only warn).

import {
  anonymousFetch,
  isAllowedRemoteUrl,
  type LibraryApi,
  type LibraryCreateRequest,
  type LibraryTool,
  type LibraryUpdateRequest,
  type UploadAnswer,
} from "./LibraryApi";
import type { ToolState, ToolUpdateStatus } from "../types";
import { cloneList, updateStatusMap } from "./logic";

export type WithToken = <T>(call: (token: string) => Promise<T>) => Promise<T>;

export interface CloneDeps {
  api: LibraryApi;
  withToken: WithToken;
  extract(zipData: Uint8Array, softwareType: string, toolName: string): Promise<string>;
  loadAllTools(): Promise<void>;
  setToolState(toolId: string, fields: ToolState): Promise<void>;
}

// Fraction of the download done, or null while its size is unknown.
export type Progress = (fraction: number | null) => void;

async function download(url: string, onProgress?: Progress): Promise<Uint8Array> {
  if (!isAllowedRemoteUrl(url)) throw new Error("Failed to download tool: the address is not https");
  const res = await fetch(url, anonymousFetch);
  if (!res.ok) throw new Error(`Failed to download tool: ${res.status}`);
  const total = Number(res.headers.get("Content-Length")) || 0;
  if (!res.body) return new Uint8Array(await res.arrayBuffer());
  const reader = res.body.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  onProgress?.(total ? 0 : null);
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    size += value.length;
    onProgress?.(total ? Math.min(1, size / total) : null);
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    bytes.set(p, at);
    at += p.length;
  }
  return bytes;
}

// Answers the new local tool's id. Steps after the extraction are best effort.
export async function cloneLibraryTool(tool: LibraryTool, deps: CloneDeps, onProgress?: Progress): Promise<string> {
  const { downloadUrl } = await deps.withToken((t) => deps.api.getLibraryDownloadUrl(tool.toolId, t));
  const bytes = await download(downloadUrl, onProgress);
  const localToolId = await deps.extract(bytes, tool.softwareType, tool.name);
  try {
    await deps.withToken((t) =>
      deps.api.recordLibraryClone(t, tool.toolId, {
        sourceToolId: tool.toolId,
        localToolId,
        sourceTier: tool.tier,
        sourceOrganizationId: tool.organizationId,
        clonedVersion: tool.version,
      }),
    );
  } catch (err) {
    console.warn("Failed to record clone:", err);
  }
  await deps.loadAllTools();
  try {
    await deps.setToolState(localToolId, { clonedVersion: tool.version, sourceToolId: tool.toolId });
  } catch (err) {
    console.warn("Failed to save clone metadata:", err);
  }
  return localToolId;
}

export interface UpdateCheckDeps {
  api: LibraryApi;
  withToken: WithToken;
  getAllToolStates(): Promise<Record<string, ToolState | undefined>>;
}

// The new update map, or undefined when there is nothing to ask about (the
// old map then stays). Failures pass on; the store action logs them.
export async function fetchCloneUpdates(
  savedTools: { id: string }[],
  deps: UpdateCheckDeps,
): Promise<Record<string, ToolUpdateStatus> | undefined> {
  const clones = cloneList(savedTools, await deps.getAllToolStates());
  if (clones.length === 0) return undefined;
  const answer = await deps.withToken((t) => deps.api.checkLibraryToolUpdates(t, { clones }));
  return updateStatusMap(clones, answer.updates);
}

export interface FileSet {
  zipData?: Uint8Array;
  imageFiles: Blob[];
  videoFiles: Blob[];
}

export type PublishInput = LibraryCreateRequest & FileSet;
export type EditInput = { toolId: string; request: LibraryUpdateRequest } & FileSet;

// Files sent so far / files to send.
export type UploadProgress = (done: number, total: number) => void;

interface RunRecord {
  answer?: UploadAnswer;
  sent: Set<string>;
}

// A run repeated with the same input object (the mutation's retry) keeps the
// service's first answer and re-sends only the uploads that have not gone
// through, so a retry neither creates a second library record nor sends a
// file twice.
function resumable<I extends FileSet>(api: LibraryApi, request: (input: I) => Promise<UploadAnswer>) {
  const runs = new WeakMap<I, RunRecord>();
  return async (input: I, onProgress?: UploadProgress): Promise<UploadAnswer> => {
    let run = runs.get(input);
    if (!run) {
      run = { sent: new Set() };
      runs.set(input, run);
    }
    if (!run.answer) run.answer = await request(input);
    const urls = run.answer.uploadUrls ?? {};
    const { zipData, imageFiles, videoFiles } = input;
    if (urls.images && imageFiles.length && urls.images.length !== imageFiles.length) {
      throw new Error("Mismatch between number of URLs and files");
    }
    if (urls.videos && videoFiles.length && urls.videos.length !== videoFiles.length) {
      throw new Error("Mismatch between number of URLs and files");
    }
    const jobs: [string, () => Promise<void>][] = [];
    if (urls.zip && zipData) jobs.push(["zip", () => api.uploadLibraryZip(urls.zip!, zipData)]);
    if (urls.images && imageFiles.length) {
      imageFiles.forEach((f, i) => jobs.push([`image-${i}`, () => api.uploadLibraryImages([urls.images![i]], [f])]));
    }
    if (urls.videos && videoFiles.length) {
      videoFiles.forEach((f, i) => jobs.push([`video-${i}`, () => api.uploadLibraryVideos([urls.videos![i]], [f])]));
    }
    const record = run;
    let done = jobs.filter(([key]) => record.sent.has(key)).length;
    onProgress?.(done, jobs.length);
    let firstFailure: { error: unknown } | undefined;
    await Promise.all(
      jobs
        .filter(([key]) => !record.sent.has(key))
        .map(async ([key, send]) => {
          try {
            await send();
            record.sent.add(key);
            onProgress?.(++done, jobs.length);
          } catch (error) {
            firstFailure ??= { error };
          }
        }),
    );
    if (firstFailure) throw firstFailure.error;
    return record.answer!;
  };
}

export function publishRunner(withToken: WithToken, api: LibraryApi) {
  return resumable<PublishInput>(api, (input) => {
    const { zipData: _z, imageFiles: _i, videoFiles: _v, ...request } = input;
    return withToken((t) => api.createLibraryTool(t, request));
  });
}

export function editRunner(withToken: WithToken, api: LibraryApi) {
  return resumable<EditInput>(api, (input) => withToken((t) => api.updateLibraryTool(t, input.toolId, input.request)));
}
