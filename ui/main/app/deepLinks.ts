// Reading the application's own links (corvanta://...) into what they ask for.
import { errorText } from "../../shared/errorText";

export type DeepLinkAction =
  | { kind: "auth"; code: string }
  | { kind: "error"; tool: string; error: string }
  | { kind: "none" };

export type ParsedDeepLink = { ok: true; action: DeepLinkAction } | { ok: false; error: string };

const NONE: ParsedDeepLink = { ok: true, action: { kind: "none" } };

export function parseDeepLink(address: string): ParsedDeepLink {
  let url: URL;
  try {
    url = new URL(address);
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
  // The route is the host, or for a link without one its path.
  const path = url.pathname.replace(/^\/+/, "");
  const route = url.host !== "" ? url.host : path;
  const query = url.searchParams; // form decoding: "+" is a blank
  if (route === "auth") {
    const code = query.get("code") ?? "";
    if ((path === "callback" || path === "auth/callback") && code !== "") {
      return { ok: true, action: { kind: "auth", code } };
    }
    return NONE;
  }
  if (route === "error") {
    const tool = query.get("tool") ?? "";
    const error = query.get("error") ?? "";
    if (tool !== "" && error !== "") return { ok: true, action: { kind: "error", tool, error } };
  }
  return NONE;
}

const TOOL_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

// A tool id is a random (version 4) UUID in its canonical text form.
export function isToolId(text: string): boolean {
  return TOOL_ID.test(text);
}

export function fixRequest(error: string): string {
  return "Fix this error:\n\n" + error;
}

// A link as it may be written to the log: the query's values are left out,
// since a sign-in link carries a one-time code.
export function loggableLink(link: string): string {
  const cut = link.search(/[?#]/);
  if (cut < 0 || link[cut] === "#") return cut < 0 ? link : link.slice(0, cut);
  const query = link.slice(cut + 1).split("#")[0];
  const keys = query
    .split("&")
    .filter((p) => p !== "")
    .map((p) => (p.includes("=") ? p.slice(0, p.indexOf("=")) + "=[REDACTED]" : p));
  return link.slice(0, cut) + "?" + keys.join("&");
}
