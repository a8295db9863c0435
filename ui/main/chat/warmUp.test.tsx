import { afterEach, describe, expect, it, vi } from "vitest";

// Each case gets the module afresh: the warm-up runs once per page.
async function fresh() {
  vi.resetModules();
  return { warm: await import("./warmUp") };
}

describe("warmMessageDrawing", () => {
  afterEach(() => vi.useRealTimers());

  it("draws one message once the page is idle, once, and leaves the page as it was", async () => {
    vi.useFakeTimers();
    const { warm } = await fresh();
    const before = document.body.innerHTML;
    const created = vi.spyOn(document, "createElement");
    warm.warmMessageDrawing();
    expect(created).not.toHaveBeenCalled(); // nothing before the page is idle
    vi.runAllTimers();
    expect(created).toHaveBeenCalledWith("div");
    const calls = created.mock.calls.length;
    warm.warmMessageDrawing();
    vi.runAllTimers();
    expect(created.mock.calls.length).toBe(calls); // once per page
    expect(document.body.innerHTML).toBe(before);
    created.mockRestore();
  });

  it("draws nothing for a chat closed before the page was idle", async () => {
    vi.useFakeTimers();
    const { warm } = await fresh();
    const created = vi.spyOn(document, "createElement");
    warm.warmMessageDrawing()();
    vi.runAllTimers();
    expect(created).not.toHaveBeenCalledWith("div");
    created.mockRestore();
  });
});
