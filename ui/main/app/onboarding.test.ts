import { describe, expect, it } from "vitest";
import { fail } from "../../test-support/fakeBridge";
import { rig } from "../../test-support/setup";
import { useStore } from "./store";
import { beginOnboarding, needsOnboarding } from "./onboarding";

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

describe("beginOnboarding", () => {
  // The mode the user holds at the end: "managed" is only a default, and a
  // mode chosen a moment before (even while the onboarding's own reads were
  // on their way) stays.
  it.each([
    ["a first start with no mode", true, {}, null, true, "managed"],
    ["a mode chosen while the first-run check was answering", true, {}, "byok", true, "byok"],
    ["a mode chosen before the start", true, { settings: { claudeMode: "byok" } }, null, true, "byok"],
    ["a later start with its mode", false, { settings: { claudeMode: "byok" } }, null, false, "byok"],
  ])("%s", async (_n, firstRun, file, chosenMeanwhile, opens, mode) => {
    useStore.setState({ claudeMode: "managed" });
    const r = rig(
      {
        is_first_run: () => {
          if (chosenMeanwhile) r.file.settings = { ...(r.file.settings as object), claudeMode: chosenMeanwhile };
          return firstRun;
        },
        get_analytics_state: "unset",
        set_claude_mode_command: () => null,
      },
      { file },
    );
    expect(await beginOnboarding()).toBe(opens);
    expect((r.file.settings as { claudeMode?: string } | undefined)?.claudeMode).toBe(mode);
    if (opens) expect(useStore.getState().claudeMode).toBe(mode);
    expect(r.bridge.callsOf("set_claude_mode_command")).toEqual([]);
  });
});
