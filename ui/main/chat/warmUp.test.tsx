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
    // What stood in the document when it was laid out: the message and the
    // run's indicator, hidden from sight and from assistive technology.
    const laidOut: { connected: boolean; hidden: string | null; left: string; text: string }[] = [];
    const layout = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      laidOut.push({ connected: this.isConnected, hidden: this.getAttribute("aria-hidden"), left: this.style.left, text: this.textContent ?? "" });
      return 0;
    });
    warm.warmMessageDrawing();
    expect(created).not.toHaveBeenCalled(); // nothing before the page is idle
    vi.runAllTimers();
    expect(created).toHaveBeenCalledWith("div");
    layout.mockRestore();
    expect(laidOut).toHaveLength(1);
    expect(laidOut[0]).toMatchObject({ connected: true, hidden: "true", left: "-10000px" });
    expect(laidOut[0].text).toContain("warm-up");
    expect(laidOut[0].text).toContain("🚀 Starting generation...");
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
