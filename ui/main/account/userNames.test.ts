import { describe, expect, it } from "vitest";
import { fullName, hasName, shortName } from "./userNames";
import { loaderNeedsAttention } from "./loaderWarning";

describe("user names", () => {
  it.each([
    ["two words", { name: "Ada Lovelace", email: "ada@example.com" }, "Ada", "Ada Lovelace"],
    ["one word", { name: "Ada", email: "ada@example.com" }, "Ada", "Ada"],
    ["leading blank", { name: " Ada", email: "a@x" }, "", " Ada"],
    ["no name", { email: "ada@example.com" }, "ada@example.com", "ada@example.com"],
    ["empty name", { name: "", email: "ada@example.com" }, "ada@example.com", "ada@example.com"],
    ["nothing", { name: null, email: null }, "User", "User"],
    ["no user", null, "User", "User"],
  ])("%s", (_n, user, short, full) => {
    expect(shortName(user)).toBe(short);
    expect(fullName(user)).toBe(full);
  });

  it("counts a name of blanks as missing", () => {
    expect(hasName({ name: "   " })).toBe(false);
    expect(hasName({ name: "" })).toBe(false);
    expect(hasName({})).toBe(false);
    expect(hasName({ name: "Ada" })).toBe(true);
  });
});

describe("loaderNeedsAttention", () => {
  const all = (...s: string[]) => ({ statuses: s.map((overall_status) => ({ overall_status })) });
  it.each([
    [all("up_to_date", "not_installed", "not_detected", "up_to_date"), false],
    [all("up_to_date", "needs_update", "not_detected", "up_to_date"), true],
    [all("partial", "not_installed", "not_detected", "not_detected"), true],
    [undefined, false],
  ])("%j -> %s", (status, want) => expect(loaderNeedsAttention(status)).toBe(want));
});
