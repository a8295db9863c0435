import { describe, expect, it } from "vitest";
import { UiLog } from "./uiLog";
import { fail } from "../testing/fakeBridge";
import { rig } from "../testing/setup";

describe("UiLog", () => {
  it("writes the console line at its level and sends the record without waiting", async () => {
    let release: () => void = () => {};
    const r = rig({ log_to_terminal: () => new Promise<null>((res) => (release = () => res(null))) });
    UiLog.info("SETUP", "Checking if Claude Code is installed");
    UiLog.warn("ANALYTICS", "Failed to get claude path: ", "not found");
    UiLog.error("AUTH", "Authentication failed: ", { code: 400 });
    expect(r.logs).toEqual([["=== SETUP ===", "Checking if Claude Code is installed"]]);
    expect(r.warnings).toEqual([["=== ANALYTICS ===", "Failed to get claude path: ", "not found"]]);
    expect(r.errors).toEqual([["=== AUTH ===", "Authentication failed: ", { code: 400 }]]);
    expect(r.bridge.callsOf("log_to_terminal")).toEqual([
      { log: { level: "info", category: "SETUP", message: "Checking if Claude Code is installed" } },
      { log: { level: "warn", category: "ANALYTICS", message: "Failed to get claude path: ", details: "not found" } },
      { log: { level: "error", category: "AUTH", message: "Authentication failed: ", details: { code: 400 } } },
    ]);
    release();
  });

  it("a failed send only writes to the console", async () => {
    const r = rig({ log_to_terminal: fail("invalid args `log`") });
    UiLog.info("USER", "hello");
    await new Promise((res) => setTimeout(res, 0));
    expect(r.errors).toEqual([["Failed to log to terminal:", "invalid args `log`"]]);
  });
});
