import { describe, expect, it } from "vitest";
import { createRunController, type RunBinding } from "./runController";
import { fakeChat, loadRun, type FakeState, type RecordedEvent } from "./testing/fakeChat";

function setup(initial: Partial<FakeState> = {}) {
  const f = fakeChat(initial);
  const runs = createRunController({ store: f.store, core: f.core, log: f.log, app: { version: "1.2.3", platform: "linux" }, schedule: (fn) => fn(), now: () => 7 });
  return { f, runs };
}

async function replay(runs: ReturnType<typeof setup>["runs"], events: RecordedEvent[], between?: (i: number) => void) {
  for (let i = 0; i < events.length; i++) {
    const e = events[i];
    if (e.event === "claude:session-started") runs.onStarted(e.payload);
    else if (e.event === "claude:stream") runs.onStream(e.payload);
    else await runs.onEnded(e.payload);
    between?.(i);
  }
}

const chat = (s: FakeState) => s.messages.map((m) => ({ role: m.role, content: m.content, ...(m.choices ? { choices: m.choices } : {}), ...(m.questionGroups ? { questionGroups: m.questionGroups } : {}) }));
// The notice of a failed run in BYOK mode (the fake store's mode) whose text has no word of a known cause.
const exitNotice = (text: string) => "❌ Claude Code error\n\n" + text + "\n\n💡 View Documentation";
const bind = (b: Partial<RunBinding>): RunBinding => ({ workspaceId: "ws-1", software: "blender", isPlan: false, mode: "generate", tool: null, ...b });

describe("a build run", () => {
  it("ends with the tool saved under its metadata, the conclusion and the saved notice in the chat", async () => {
    const { f, runs } = setup({ isPlanMode: false });
    runs.begin(bind({}));
    const live: unknown[] = [];
    await replay(runs, loadRun("build_run"), () => live.push(runs.view.getState().streamMessages.length));

    expect(chat(f.state)).toEqual([
      { role: "assistant", content: "Run Cube Grid from the Corvanta panel to add the cubes." },
      { role: "system", content: '✅ Tool "Cube Grid" saved successfully' },
    ]);
    expect(f.state.sessionId).toBe("4f1c2a9e-7b3d-4e8a-9c61-2d5e8f0a1b37");
    expect(f.saved).toEqual([
      {
        workspaceId: "ws-1",
        tool: {
          id: "ws-1",
          name: "Cube Grid",
          softwareType: "blender",
          code: "print(1)\n",
          createdAt: 7,
          version: 1,
          description: "Adds a 4 by 4 grid of cubes at the 3D cursor.",
          workspaceId: "ws-1",
        },
      },
    ]);
    expect(f.state.currentTool?.name).toBe("Cube Grid");
    expect(f.analytics).toEqual([
      { category: "ai_response", data: { message: "Run Cube Grid from the Corvanta panel to add the cubes.", toolId: "ws-1", version: "1.2.3", platform: "linux", mode: "generate" } },
    ]);
    // The run list grows with the run and is empty once it ended.
    expect(live.slice(0, 4)).toEqual([0, 1, 2, 3]);
    expect(runs.view.getState()).toMatchObject({ isGenerating: false, streamMessages: [] });
  });

  it("saves an edited tool under the file's name, keeping its creation time, version and switch", async () => {
    const tool = { id: "ws-1", workspaceId: "ws-1", name: "Old", softwareType: "blender" as const, code: "", createdAt: 99, version: 3, enabled: false };
    const { f, runs } = setup({ isPlanMode: false, currentTool: tool });
    runs.begin(bind({ tool }));
    await replay(runs, loadRun("build_run").filter((e) => e.payload?.type !== "tool_metadata"));
    expect(f.saved[0].tool).toMatchObject({ name: "Generated Tool", description: "From file", createdAt: 99, version: 3, enabled: false });
    expect(f.logs).toContain("info SESSION Ended with status: success");
  });

  it("saves the tool it was sent for after the user moved to another tool, without touching that chat", async () => {
    const { f, runs } = setup({ isPlanMode: false });
    runs.begin(bind({}));
    const events = loadRun("build_run");
    await replay(runs, events.slice(0, 3));
    Object.assign(f.state, { activeWorkspaceId: "ws-2", selectedSoftware: "rhino", messages: [], sessionId: null });
    await replay(runs, events.slice(3));
    expect(f.saved.map((s) => [s.workspaceId, s.tool.softwareType, s.tool.name])).toEqual([["ws-1", "blender", "Cube Grid"]]);
    expect([f.state.messages, f.state.sessionId, f.state.currentTool]).toEqual([[], null, null]);
  });

  it.each([
    ["a missing tool file ends quietly", "Tool file tool.py not found in workspace", []],
    ["another failure is shown", "Failed to read tool file: denied", ["⚠️ Could not persist tool: Failed to read tool file: denied"]],
  ])("%s", async (_n, failure, notices) => {
    const { f, runs } = setup({ isPlanMode: false });
    f.setToolFile(failure);
    runs.begin(bind({}));
    await replay(runs, loadRun("build_run"));
    expect(f.state.messages.slice(1).map((m) => m.content)).toEqual(notices);
    expect(f.logs).toContain("error PERSIST ERROR Failed to persist tool");
  });
});

describe("a plan run", () => {
  it("with a plan shows exactly that plan, and its error line in the chat", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, loadRun("plan_run"));
    expect(f.state.planComplete).toBe(true);
    expect(f.state.lastPlan).toBe("## Cube Grid\n\n1. Adds a 4 by 4 grid of cubes.\n2. Spacing of 3 m.");
    expect(chat(f.state)).toEqual([{ role: "system", content: "Error: Exit plan mode? (waiting for approval)" }]);
    expect(f.saved).toEqual([]);
  });

  it("that exited without a plan shows the joined text, even after a failure", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, loadRun("plan_run_without_plan"));
    expect([f.state.planComplete, f.state.lastPlan]).toEqual([true, "The plan:\n1. Cubes\n\n2. Spacing"]);
    expect(chat(f.state)).toEqual([{ role: "system", content: exitNotice("Claude Code exited with code 1") }]);
  });

  it("with questions adds one answer with its question groups", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, loadRun("plan_questions"));
    expect(f.state.planComplete).toBe(false);
    expect(chat(f.state)).toEqual([
      {
        role: "assistant",
        content: "A few questions first.\nCHOICE:\nCHOICE:no-blank\nThanks!",
        questionGroups: [
          { question: "Which objects?", choices: ["Walls", "Doors"] },
          { question: "How many?", choices: [] },
        ],
      },
    ]);
    expect(f.state.messages[0].id).toMatch(/^assistant-\d+$/);
    expect(f.analytics[0].data.mode).toBe("plan");
  });

  it("with bare choices adds chips", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, loadRun("plan_choices"));
    expect(chat(f.state)).toEqual([{ role: "assistant", content: "Pick a style:", choices: ["Modern", "Classic"] }]);
  });
});

describe("run errors and late messages", () => {
  it("shows each error line at once and saves nothing after a failure", async () => {
    const { f, runs } = setup({ isPlanMode: false });
    runs.begin(bind({}));
    await replay(runs, loadRun("error_run"));
    expect(chat(f.state)).toEqual([
      { role: "system", content: "Error: API Error: 529 overloaded" },
      { role: "system", content: "Error: Second line" },
      { role: "system", content: exitNotice("Claude Code exited with code 1") },
    ]);
    expect([f.saved, f.analytics]).toEqual([[], []]);
    expect(f.logs).toContain("info SESSION Ended with status: failure");
  });

  it("drops messages that arrive after the run's end", async () => {
    const { f, runs } = setup({ isPlanMode: false });
    runs.begin(bind({}));
    await replay(runs, loadRun("late_message"));
    expect([chat(f.state), f.state.sessionId, runs.runList(), runs.view.getState().streamMessages]).toEqual([
      [{ role: "system", content: exitNotice("Claude Code was stopped before it finished") }],
      null,
      [],
      [],
    ]);
  });

  it("a failed start leaves no run going", () => {
    const { runs } = setup();
    runs.begin(bind({}));
    runs.abort();
    expect(runs.view.getState().isGenerating).toBe(false);
  });
});
