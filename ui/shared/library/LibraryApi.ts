// Client of the cloud tool library: the service's REST operations under the
// API base URL (each takes the bearer token) and the plain PUT uploads to the
// storage addresses that the service hands out (no token).
// Errors: every failed service answer throws a LibraryApiError carrying the
// HTTP status; transport failures pass through unchanged (no status).
// Storage, media and download addresses are used only when they are https:
// (or http: to a loopback host); they are never written into an error text,
// because an upload address's query string is its credential.

export interface LibraryTool {
  toolId: string;
  name: string;
  description: string;
  softwareType: string;
  version: string;
  tier: string;
  organizationId?: string;
  organizationName?: string;
  imageS3Keys?: string[];
  videoS3Keys?: string[];
  imageUrls?: string[];
  videoUrls?: string[];
  createdAt: string | number;
  updatedAt: string | number;
  cloneCount?: number;
}

export interface LibraryPage {
  items: LibraryTool[];
  hasMore: boolean;
  nextToken?: string;
}

export interface LibraryFilter {
  tier?: string;
  softwareType?: string;
  organizationId?: string;
  limit?: number;
  nextToken?: string;
}

export interface LibraryCreateRequest {
  name: string;
  description: string;
  softwareType: string;
  version: string;
  tier: string;
  organizationId?: string;
  zipFile: "true";
  imageCount: number;
  videoCount: number;
}

export type ImageOrderEntry = { type: "new" } | { type: "existing"; s3Key: string };

export interface LibraryUpdateRequest {
  name: string;
  description: string;
  version: string;
  zipFile?: "true";
  imageCount: number;
  videoCount: number;
  imageOrder: ImageOrderEntry[];
  keepVideoKeys: string[];
}

export interface UploadUrls {
  zip?: string;
  images?: string[];
  videos?: string[];
}

export interface UploadAnswer {
  uploadUrls?: UploadUrls;
}

export interface CloneRecord {
  sourceToolId: string;
  localToolId: string;
  sourceTier: string;
  sourceOrganizationId?: string;
  clonedVersion: string;
}

export interface UpdateCheckRequest {
  clones: { localToolId: string; sourceToolId: string; clonedVersion: string }[];
}

export interface UpdateCheckAnswer {
  updates: { sourceToolId: string; hasUpdate: boolean; currentVersion: string }[];
}

export interface MediaAnswer {
  imageUrls: string[];
  videoUrls: string[];
}

export interface DownloadAnswer {
  downloadUrl: string;
}

export class LibraryApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "LibraryApiError";
    this.status = status;
  }
}

export const refusedAddress = "Refused a storage address that is not https";

// True for https: addresses and for http: to this machine (the test stand-ins).
export function isAllowedRemoteUrl(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol === "https:") return true;
  if (url.protocol !== "http:") return false;
  return url.hostname === "127.0.0.1" || url.hostname === "localhost" || url.hostname === "[::1]";
}

// Request options for storage, media and download addresses.
export const anonymousFetch: RequestInit = { credentials: "omit", referrerPolicy: "no-referrer" };

export function buildListQuery(filter: LibraryFilter): string {
  const params = new URLSearchParams();
  const keys = ["tier", "softwareType", "organizationId", "limit", "nextToken"] as const;
  for (const key of keys) {
    const value = filter[key];
    if (value === undefined || value === null || value === "" || value === 0) continue;
    params.append(key, String(value));
  }
  const text = params.toString();
  return text ? `/library/tools?${text}` : "/library/tools";
}

async function failure(res: Response, prefix: string): Promise<LibraryApiError> {
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    body = { error: "Unknown error" };
  }
  const fields = body && typeof body === "object" ? (body as Record<string, unknown>) : {};
  const pick = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
  const message = pick(fields.message) ?? pick(fields.error) ?? `${prefix}: ${res.status}`;
  return new LibraryApiError(message, res.status);
}

export interface LibraryApi {
  listLibraryTools(token: string, filter: LibraryFilter): Promise<LibraryPage>;
  createLibraryTool(token: string, request: LibraryCreateRequest): Promise<UploadAnswer>;
  updateLibraryTool(token: string, toolId: string, request: LibraryUpdateRequest): Promise<UploadAnswer>;
  deleteLibraryTool(token: string, toolId: string): Promise<void>;
  getLibraryDownloadUrl(toolId: string, token?: string): Promise<DownloadAnswer>;
  getLibraryToolMedia(token: string, toolId: string): Promise<MediaAnswer>;
  recordLibraryClone(token: string, toolId: string, record: CloneRecord): Promise<void>;
  checkLibraryToolUpdates(token: string, request: UpdateCheckRequest): Promise<UpdateCheckAnswer>;
  uploadLibraryZip(url: string, bytes: Uint8Array | Blob): Promise<void>;
  uploadLibraryImages(urls: string[], files: Blob[]): Promise<void>;
  uploadLibraryVideos(urls: string[], files: Blob[]): Promise<void>;
}

// The client over a base-URL source (the window's cached API base URL).
export function createLibraryApi(baseUrl: () => Promise<string>): LibraryApi {
  async function request(
    method: string,
    path: string,
    prefix: string,
    token: string | undefined,
    body?: unknown,
  ): Promise<Response> {
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (token !== undefined) headers.Authorization = `Bearer ${token}`;
    const base = (await baseUrl()).replace(/\/+$/, "");
    const res = await fetch(base + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw await failure(res, prefix);
    return res;
  }
  const json = async <T>(res: Promise<Response>): Promise<T> => (await res).json() as Promise<T>;
  const tool = (toolId: string) => `/library/tools/${encodeURIComponent(toolId)}`;

  async function put(url: string, body: Uint8Array | Blob, type: string, label: string): Promise<void> {
    if (!isAllowedRemoteUrl(url)) throw new Error(refusedAddress);
    const res = await fetch(url, {
      ...anonymousFetch,
      method: "PUT",
      headers: { "Content-Type": type },
      body: body as BodyInit,
    });
    if (!res.ok) throw new LibraryApiError(`${label} upload failed: ${res.status}`, res.status);
  }

  async function putList(urls: string[], files: Blob[], type: string, label: string): Promise<void> {
    if (urls.length !== files.length) throw new Error("Mismatch between number of URLs and files");
    // Every PUT starts at once; the first failure fails the list, the rest run on.
    await Promise.all(files.map((file, i) => put(urls[i], file, type, label)));
  }

  return {
    listLibraryTools: (token, filter) =>
      json(request("GET", buildListQuery(filter), "Failed to list tools", token)),
    createLibraryTool: (token, req) => json(request("POST", "/library/tools", "Upload failed", token, req)),
    updateLibraryTool: (token, toolId, req) => json(request("PUT", tool(toolId), "Update failed", token, req)),
    deleteLibraryTool: async (token, toolId) => {
      await request("DELETE", tool(toolId), "Delete failed", token);
    },
    getLibraryDownloadUrl: (toolId, token) =>
      json(request("GET", `${tool(toolId)}/download`, "Failed to get download URL", token || undefined)),
    getLibraryToolMedia: (token, toolId) =>
      json(request("GET", `${tool(toolId)}/media`, "Failed to get media URLs", token)),
    recordLibraryClone: async (token, toolId, record) => {
      await request("POST", `${tool(toolId)}/clone`, "Failed to record clone", token, record);
    },
    checkLibraryToolUpdates: (token, req) =>
      json(request("POST", "/library/tools/updates", "Failed to check updates", token, req)),
    uploadLibraryZip: (url, bytes) => put(url, bytes, "application/zip", "Zip"),
    uploadLibraryImages: (urls, files) => putList(urls, files, "image/png", "Image"),
    uploadLibraryVideos: (urls, files) => putList(urls, files, "video/mp4", "Video"),
  };
}
