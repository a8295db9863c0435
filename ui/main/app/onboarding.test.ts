import { describe, expect, it } from "vitest";
import { fail } from "../../test-support/fakeBridge";
import { rig } from "../../test-support/setup";
import { needsOnboarding } from "./onboarding";

describe("needsOnboarding", () => {
  it.each([
    ["choice and mode stored", false, { settings: { claudeMode: "byok" } }, false],
    ["first run", true, { settings: { claudeMode: "managed" } }, true],
    ["no settings object", false, {}, true],
    ["empty mode", false, { settings: { claudeMode: "" } }, true],
    ["mode missing", false, { settings: { analytics: false } }, true],
  ])("%s", async (_n, firstRun, file, want) => {
    rig({ is_first_run: firstRun, get_analytics_state: "disabled" }, { file });
    expect(await needsOnboarding()).toBe(want);
  });

  it("counts a failed read of the settings as a missing mode", async () => {
    rig({ is_first_run: false, get_analytics_state: "enabled", "plugin:store|get": fail("store unavailable") });
    expect(await needsOnboarding()).toBe(true);
  });
});
