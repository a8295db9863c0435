// The signed-in user's library roles, read from the bearer token's payload.
// The signature is not checked: the claims only choose which controls the
// library views offer; the service decides what is allowed.

export interface UserClaims {
  isSuperAdmin: boolean;
  isOrgAdmin: boolean;
  organizationId?: string;
  organizationName?: string;
  canUploadToPrivate: boolean;
  canUploadToPublicAdvanced: boolean;
  canManageTools: boolean;
}

function decodeSegment(segment: string): unknown {
  const base64 = segment.replace(/-/g, "+").replace(/_/g, "/").replace(/=+$/, "");
  const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
}

// No claims (undefined) for a token that is not three-part base64url JSON.
export function claimsFromToken(token: string | undefined | null): UserClaims | undefined {
  if (!token) return undefined;
  const segments = token.split(".");
  if (segments.length < 2) return undefined;
  let payload: unknown;
  try {
    payload = decodeSegment(segments[1]);
  } catch {
    return undefined;
  }
  if (!payload || typeof payload !== "object" || Array.isArray(payload)) return undefined;
  const p = payload as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
  const isSuperAdmin = p["custom:isSuperAdmin"] === "true";
  const isOrgAdmin = p["custom:isOrgAdmin"] === "true";
  const claims: UserClaims = {
    isSuperAdmin,
    isOrgAdmin,
    canUploadToPrivate: isSuperAdmin || isOrgAdmin,
    canUploadToPublicAdvanced: isSuperAdmin,
    canManageTools: isSuperAdmin || isOrgAdmin,
  };
  const organizationId = text(p["custom:organizationId"]);
  const organizationName = text(p["custom:organizationName"]);
  if (organizationId) claims.organizationId = organizationId;
  if (organizationName) claims.organizationName = organizationName;
  return claims;
}

// Whether a card offers Edit and Delete for a tool. An organization
// administrator needs a non-empty organization id that matches the tool's.
export function canManageLibraryTool(
  claims: UserClaims | undefined,
  tool: { tier: string; organizationId?: string },
): boolean {
  if (!claims?.canManageTools) return false;
  if (claims.isSuperAdmin) return true;
  return (
    claims.isOrgAdmin &&
    tool.tier === "private" &&
    !!claims.organizationId &&
    tool.organizationId === claims.organizationId
  );
}
