import { describe, expect, it, vi } from "vitest";
import { flushUiLog, LOG_BATCH_MAX, LOG_WAIT_MS, UiLog } from "./uiLog";
import { fail } from "../test-support/fakeBridge";
import { rig } from "../test-support/setup";

describe("UiLog", () => {
  it("writes the console line at its level and sends the records together without waiting", async () => {
    let release: () => void = () => {};
    const r = rig({ log_to_terminal: () => new Promise<null>((res) => (release = () => res(null))) });
    UiLog.info("SETUP", "Checking if Claude Code is installed");
    UiLog.warn("ANALYTICS", "Failed to get claude path: ", "not found");
    UiLog.error("AUTH", "Authentication failed: ", { code: 400 });
    await expect.poll(() => r.bridge.callsOf("log_to_terminal").length).toBe(1);
    // One console line for the batch, at its most severe level, a line per record in order.
    expect(r.logs).toEqual([]);
    expect(r.warnings).toEqual([]);
    expect(r.errors).toEqual([
      [
        "=== SETUP === Checking if Claude Code is installed\n" +
          "=== ANALYTICS === Failed to get claude path:  not found\n" +
          '=== AUTH === Authentication failed:  {"code":400}',
      ],
    ]);
    expect(r.bridge.callsOf("log_to_terminal")).toEqual([
      {
        logs: [
          { level: "info", category: "SETUP", message: "Checking if Claude Code is installed" },
          { level: "warn", category: "ANALYTICS", message: "Failed to get claude path: ", details: "not found" },
          { level: "error", category: "AUTH", message: "Authentication failed: ", details: { code: 400 } },
        ],
      },
    ]);
    // Sent without waiting for the core's answer: the core answers such a
    // call at once instead of behind the events it has queued.
    expect(r.bridge.calls.filter((c) => c.cmd === "log_to_terminal").map((c) => c.awaited)).toEqual([false]);
    // A record written alone later goes alone, in the one-record form.
    UiLog.info("USER", "later");
    await expect.poll(() => r.bridge.callsOf("log_to_terminal").length).toBe(2);
    expect(r.bridge.callsOf("log_to_terminal")[1]).toEqual({ log: { level: "info", category: "USER", message: "later" } });
    expect(r.logs).toEqual([["=== USER === later"]]);
    release();
  });

  // A long run logs a line per stream message: every record arrives once, in
  // order, in a few calls, whichever way the queue is emptied.
  it.each([
    ["a burst beyond the batch size", 3 * LOG_BATCH_MAX + 7, () => {}, 3 * LOG_BATCH_MAX],
    ["the page going away", 5, () => window.dispatchEvent(new Event("pagehide")), 5],
  ])("loses and reorders nothing: %s", async (_name, n, after, atOnce) => {
    const r = rig({ log_to_terminal: null });
    for (let i = 0; i < n; i++) UiLog.info("AI RESPONSE", "Received " + i + " chars");
    after();
    expect(r.bridge.loggedRecords().length).toBe(atOnce);
    await expect.poll(() => r.bridge.loggedRecords().length).toBe(n);
    expect(r.bridge.loggedRecords().map((l) => l.message)).toEqual(Array.from({ length: n }, (_, i) => "Received " + i + " chars"));
    expect(r.bridge.callsOf("log_to_terminal").length).toBeLessThanOrEqual(Math.ceil(n / LOG_BATCH_MAX));
    // The console gets the same records, as many calls as the bridge.
    expect(r.logs.length).toBe(r.bridge.callsOf("log_to_terminal").length);
    expect(r.logs.flatMap((c) => String(c[0]).split("\n"))).toEqual(
      Array.from({ length: n }, (_, i) => "=== AI RESPONSE === Received " + i + " chars"),
    );
  });

  // A streaming run logs a record a message: info waits to go with the next
  // ones, so that a frame does not cost a bridge call; a warning or an error
  // goes at the next frame, with what waited before it.
  it("sends info records within the wait, and a warning or an error at the next frame", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    try {
      const r = rig({ log_to_terminal: null });
      const calls = () => r.bridge.callsOf("log_to_terminal");
      UiLog.info("AI RESPONSE", "one");
      UiLog.info("AI RESPONSE", "two");
      await vi.advanceTimersByTimeAsync(3 * 16);
      expect(calls()).toEqual([]);
      await vi.advanceTimersByTimeAsync(LOG_WAIT_MS - 3 * 16);
      expect(r.bridge.loggedRecords().map((l) => l.message)).toEqual(["one", "two"]);
      for (const [level, write] of [["warn", UiLog.warn], ["error", UiLog.error]] as const) {
        const before = calls().length;
        UiLog.info("AI RESPONSE", "before " + level);
        write("CLAUDE ERROR", level);
        await vi.advanceTimersByTimeAsync(20);
        expect(calls().length).toBe(before + 1);
        expect(calls()[before].logs?.map((l) => l.message)).toEqual(["before " + level, level]);
      }
      expect(r.errors.length + r.warnings.length).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["an error", new Error("boom"), "Error: boom"],
    ["a cycle", (() => { const o: Record<string, unknown> = {}; o.self = o; return o; })(), "[object Object]"],
    ["a string", "plain", "plain"],
  ])("writes details of any kind on the record's console line: %s", async (_name, details, shown) => {
    const r = rig({ log_to_terminal: null });
    UiLog.warn("RUN", "with details", details);
    flushUiLog();
    expect(String(r.warnings[0]?.[0])).toContain("=== RUN === with details " + shown);
  });

  it("a failed send only writes to the console", async () => {
    const r = rig({ log_to_terminal: fail("invalid args `log`") });
    UiLog.info("USER", "hello");
    flushUiLog();
    await new Promise((res) => setTimeout(res, 0));
    expect(r.errors).toEqual([["Failed to log to terminal:", "invalid args `log`"]]);
  });
});
