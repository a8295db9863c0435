import { describe, expect, it } from "vitest";
import { isToolId, loggableLink, parseDeepLink } from "./deepLinks";

const TOOL = "3f2b8c1e-9a4d-4e2f-8b6a-1c2d3e4f5a6b";

describe("parseDeepLink", () => {
  it.each([
    ["corvanta://auth/callback?code=abc", { kind: "auth", code: "abc" }],
    ["corvanta://auth/auth/callback?code=x%20y", { kind: "auth", code: "x y" }],
    ["corvanta://auth/callback?code=", { kind: "none" }],
    ["corvanta://auth/callback", { kind: "none" }],
    ["corvanta://auth/logout", { kind: "none" }],
    ["corvanta://auth/other?code=abc", { kind: "none" }],
    [`corvanta://error?tool=${TOOL}&error=Name+Error%3A+x`, { kind: "error", tool: TOOL, error: "Name Error: x" }],
    [`corvanta:error?tool=${TOOL}&error=boom`, { kind: "error", tool: TOOL, error: "boom" }],
    [`corvanta://error?tool=&error=boom`, { kind: "none" }],
    [`corvanta://error?tool=${TOOL}&error=`, { kind: "none" }],
    [`corvanta://error?tool=${TOOL}`, { kind: "none" }],
    ["corvanta://settings?code=abc", { kind: "none" }],
  ])("%s", (link, action) => {
    expect(parseDeepLink(link)).toEqual({ ok: true, action });
  });

  it("reports an address that does not parse", () => {
    const r = parseDeepLink("not a link");
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).not.toBe("");
  });
});

describe("isToolId", () => {
  it.each([
    [TOOL, true],
    [TOOL.toUpperCase(), true],
    ["3f2b8c1e-9a4d-1e2f-8b6a-1c2d3e4f5a6b", false], // version 1
    ["3f2b8c1e-9a4d-4e2f-7b6a-1c2d3e4f5a6b", false], // wrong variant
    ["3f2b8c1e9a4d4e2f8b6a1c2d3e4f5a6b", false],
    ["../../etc", false],
    ["", false],
  ])("%s -> %s", (text, want) => expect(isToolId(text)).toBe(want));
});

describe("loggableLink", () => {
  it.each([
    ["corvanta://auth/callback?code=secret&state=s", "corvanta://auth/callback?code=[REDACTED]&state=[REDACTED]"],
    ["corvanta://auth/logout", "corvanta://auth/logout"],
    ["corvanta://error?tool#frag", "corvanta://error?tool"],
    ["corvanta://x#code=1", "corvanta://x"],
  ])("%s", (link, want) => expect(loggableLink(link)).toBe(want));
});
