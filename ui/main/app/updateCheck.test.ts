import { describe, expect, it } from "vitest";
import { isUpdateCheckDue } from "./updateCheck";

const now = new Date("2026-03-10T12:00:00.000Z");
const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
const H = 3600_000;

describe("isUpdateCheckDue", () => {
  it.each([
    ["never checked", null, true],
    ["empty", "", true],
    ["not a time", "last tuesday", true],
    ["6 days 23 hours ago", ago(6 * 24 * H + 23 * H), false],
    ["exactly 7 days ago", ago(7 * 24 * H), true],
    ["30 days ago", ago(30 * 24 * H), true],
    ["just now", ago(0), false],
    ["in the future", ago(-5 * 24 * H), false],
  ])("%s", (_name, last, due) => {
    expect(isUpdateCheckDue(last, now)).toBe(due);
  });
});
