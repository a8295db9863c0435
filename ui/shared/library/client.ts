// The window's library client, over the API base URL that the core gives once.
import { getApiBaseUrl } from "../apiBase";
import { createLibraryApi } from "./LibraryApi";

export const libraryApi = createLibraryApi(getApiBaseUrl);
