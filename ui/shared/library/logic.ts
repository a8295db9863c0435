// Pure rules of the library views: search, labels, form checks, media limits
// and the cloned-tools update map.

import type { ToolState, ToolUpdateStatus } from "../types";
import { nonEmpty } from "../text";
import type { LibraryTool, UpdateCheckAnswer, UpdateCheckRequest } from "./LibraryApi";

export const MAX_IMAGES = 5;
export const MAX_VIDEOS = 3;
export const MAX_IMAGE_BYTES = 2 * 1024 * 1024;
export const MAX_VIDEO_BYTES = 10 * 1024 * 1024;
export const PAGE_SIZE = 20;


export const capitalize = (text: string) => (text ? text[0].toUpperCase() + text.slice(1) : text);

// The search text is used as typed (blanks included) once it holds anything
// besides blanks.
export function searchTools(tools: LibraryTool[], search: string): LibraryTool[] {
  if (search.trim() === "") return tools;
  const needle = search.toLowerCase();
  return tools.filter(
    (t) => (t.name ?? "").toLowerCase().includes(needle) || (t.description ?? "").toLowerCase().includes(needle),
  );
}

export function localDate(value: string | number | undefined): string {
  if (value === undefined || value === null || value === "") return "";
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleDateString();
}

export type FormErrors = Partial<Record<"tool" | "name" | "description" | "version" | "organizationId" | "image" | "video", string>>;

const semver = /^\d+\.\d+\.\d+$/;

export function checkInfo(fields: { name: string; description: string; version: string }): FormErrors {
  const errors: FormErrors = {};
  if (!fields.name.trim()) errors.name = "Name is required";
  if (!fields.description.trim()) errors.description = "Description is required";
  const version = fields.version.trim();
  if (!version) errors.version = "Version is required";
  else if (!semver.test(version)) errors.version = "Version must be in semantic versioning format (e.g., 1.0.0)";
  return errors;
}

export function checkUploadForm(fields: {
  toolId: string;
  name: string;
  description: string;
  version: string;
  tier: string;
  organizationId: string;
}): FormErrors {
  const errors: FormErrors = {};
  if (!fields.toolId) errors.tool = "Please select a tool from My Tools";
  Object.assign(errors, checkInfo(fields));
  if (fields.tier === "private" && !fields.organizationId.trim()) {
    errors.organizationId = "Organization ID is required for private tools";
  }
  return errors;
}

// The error for adding `chosen` files to `listed` ones, or undefined when they may be added.
export function imageChoiceError(listed: number, chosen: { size: number }[], form: "upload" | "edit"): string | undefined {
  if (listed + chosen.length > MAX_IMAGES) {
    return form === "upload" ? `Maximum ${MAX_IMAGES} images allowed` : `Maximum ${MAX_IMAGES} images total allowed`;
  }
  if (chosen.some((f) => f.size > MAX_IMAGE_BYTES)) return "Each image must be less than 2MB";
  return undefined;
}

export function videoChoiceError(counted: number, chosen: { size: number }[], form: "upload" | "edit"): string | undefined {
  if (counted + chosen.length > MAX_VIDEOS) {
    return form === "upload" ? `Maximum ${MAX_VIDEOS} videos allowed` : `Maximum ${MAX_VIDEOS} videos total allowed`;
  }
  if (chosen.some((f) => f.size > MAX_VIDEO_BYTES)) return "Each video must be less than 10MB";
  return undefined;
}

export const megabytes = (size: number) => `${(size / (1024 * 1024)).toFixed(2)} MB`;

// The clones to ask about, in the order of the saved tools; an entry of the
// store file counts only with both texts set (the file may hold anything).
export function cloneList(
  savedTools: { id: string }[],
  states: Record<string, ToolState | undefined>,
): UpdateCheckRequest["clones"] {
  const clones: UpdateCheckRequest["clones"] = [];
  for (const tool of savedTools) {
    const state = states[tool.id];
    if (state && nonEmpty(state.sourceToolId) && nonEmpty(state.clonedVersion)) {
      clones.push({ localToolId: tool.id, sourceToolId: state.sourceToolId, clonedVersion: state.clonedVersion });
    }
  }
  return clones;
}

// Every local clone of a library tool gets a status. Entries pair with the
// request's clones of their source tool in order; a clone left without an
// entry of its own (the service answered once per library tool) takes the
// entry of an earlier clone of the same version, else compares its version
// with the library's. An entry that names no clone of the request is ignored.
export function updateStatusMap(
  clones: UpdateCheckRequest["clones"],
  updates: UpdateCheckAnswer["updates"],
): Record<string, ToolUpdateStatus> {
  const map: Record<string, ToolUpdateStatus> = {};
  const paired = new Map<string, { clonedVersion: string; entry: UpdateCheckAnswer["updates"][number] }[]>();
  for (const entry of updates ?? []) {
    const clone = clones.find((c) => c.sourceToolId === entry.sourceToolId && !(c.localToolId in map));
    if (!clone) continue;
    map[clone.localToolId] = { hasUpdate: entry.hasUpdate, currentVersion: entry.currentVersion };
    const list = paired.get(entry.sourceToolId) ?? [];
    list.push({ clonedVersion: clone.clonedVersion, entry });
    paired.set(entry.sourceToolId, list);
  }
  for (const clone of clones) {
    const known = paired.get(clone.sourceToolId);
    if (clone.localToolId in map || !known) continue;
    const same = known.find((p) => p.clonedVersion === clone.clonedVersion);
    const { currentVersion } = known[known.length - 1].entry;
    map[clone.localToolId] = same
      ? { hasUpdate: same.entry.hasUpdate, currentVersion: same.entry.currentVersion }
      : { hasUpdate: clone.clonedVersion !== currentVersion, currentVersion };
  }
  return map;
}
