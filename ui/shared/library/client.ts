// The window's library client, over the API base URL that the core gives once.
import { getApiBaseUrl } from "../apiBase";
import { createLibraryApi } from "./LibraryApi";

export const libraryApi = createLibraryApi(getApiBaseUrl);

// The text of a failure: a core command's error is its own text.
export function messageOf(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  return String(err);
}
