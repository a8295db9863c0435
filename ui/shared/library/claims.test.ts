// @vitest-environment node
import { describe, expect, it } from "vitest";
import { canManageLibraryTool, claimsFromToken, type UserClaims } from "./claims";

const seg = (o: unknown) => Buffer.from(JSON.stringify(o), "utf8").toString("base64url");
const jwt = (payload: unknown) => `${seg({ alg: "RS256" })}.${seg(payload)}.sig`;

describe("claimsFromToken", () => {
  it.each([
    ["super admin", { "custom:isSuperAdmin": "true" }, { isSuperAdmin: true, isOrgAdmin: false, canUploadToPrivate: true, canUploadToPublicAdvanced: true, canManageTools: true }],
    ["org admin", { "custom:isOrgAdmin": "true", "custom:organizationId": "org-1" }, { isSuperAdmin: false, isOrgAdmin: true, organizationId: "org-1", canUploadToPrivate: true, canUploadToPublicAdvanced: false, canManageTools: true }],
    ["capital True", { "custom:isSuperAdmin": "True" }, { isSuperAdmin: false, isOrgAdmin: false, canUploadToPrivate: false, canUploadToPublicAdvanced: false, canManageTools: false }],
    ["JSON true", { "custom:isSuperAdmin": true, "custom:isOrgAdmin": 1 }, { isSuperAdmin: false, isOrgAdmin: false, canUploadToPrivate: false, canUploadToPublicAdvanced: false, canManageTools: false }],
    ["empty organization", { "custom:organizationId": "", "custom:organizationName": "" }, { isSuperAdmin: false, isOrgAdmin: false, canUploadToPrivate: false, canUploadToPublicAdvanced: false, canManageTools: false }],
  ])("%s", (_name, payload, expected) => {
    expect(claimsFromToken(jwt(payload))).toEqual(expected);
  });

  it("reads UTF-8 names and base64url payloads with or without padding", () => {
    // "é" and "ü" give payload bytes whose base64url text holds - or _.
    const payload = { "custom:organizationName": "Société Müller ÿ?>", "custom:organizationId": "o~~~" };
    const body = seg(payload);
    expect(body).toMatch(/[-_]/);
    for (const variant of [body, body + "=".repeat((4 - (body.length % 4)) % 4)]) {
      const claims = claimsFromToken(`h.${variant}.s`);
      expect(claims?.organizationName).toBe("Société Müller ÿ?>");
    }
  });

  it.each([
    ["no dot", "abc"],
    ["empty", ""],
    ["not base64", "h.%%%.s"],
    ["not JSON", `h.${Buffer.from("nope").toString("base64url")}.s`],
    ["a JSON array", `h.${seg([1])}.s`],
    ["invalid UTF-8", `h.${Buffer.from([0x7b, 0xff, 0x7d]).toString("base64url")}.s`],
  ])("gives no claims for %s", (_name, token) => {
    expect(claimsFromToken(token)).toBeUndefined();
  });
});

describe("canManageLibraryTool", () => {
  const orgAdmin = claimsFromToken(jwt({ "custom:isOrgAdmin": "true", "custom:organizationId": "org-1" }))!;
  const orgAdminNoOrg = claimsFromToken(jwt({ "custom:isOrgAdmin": "true" }))!;
  const superAdmin = claimsFromToken(jwt({ "custom:isSuperAdmin": "true" }))!;
  const member = claimsFromToken(jwt({ "custom:organizationId": "org-1" }))!;
  const tools = {
    ownPrivate: { tier: "private", organizationId: "org-1" },
    ownPublic: { tier: "public", organizationId: "org-1" },
    otherPrivate: { tier: "private", organizationId: "org-2" },
    noOrgPrivate: { tier: "private" },
  };
  it.each<[string, UserClaims | undefined, Record<keyof typeof tools, boolean>]>([
    ["org admin", orgAdmin, { ownPrivate: true, ownPublic: false, otherPrivate: false, noOrgPrivate: false }],
    ["org admin without organization", orgAdminNoOrg, { ownPrivate: false, ownPublic: false, otherPrivate: false, noOrgPrivate: false }],
    ["super admin", superAdmin, { ownPrivate: true, ownPublic: true, otherPrivate: true, noOrgPrivate: true }],
    ["member", member, { ownPrivate: false, ownPublic: false, otherPrivate: false, noOrgPrivate: false }],
    ["signed out", undefined, { ownPrivate: false, ownPublic: false, otherPrivate: false, noOrgPrivate: false }],
  ])("%s", (_name, claims, expected) => {
    const got = Object.fromEntries(Object.entries(tools).map(([k, t]) => [k, canManageLibraryTool(claims, t)]));
    expect(got).toEqual(expected);
  });
});
