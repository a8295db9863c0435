import { describe, expect, it } from "vitest";
import { createRunController, type RunBinding } from "./runController";
import { IncrementalFold } from "./StreamMessageProcessor";
import { fakeChat, loadRun, type FakeState, type RecordedEvent } from "../../test-support/fakeChat";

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
// The notice of a failed BYOK login, with the login command the core names by default.
const authNotice = (text: string) =>
  "❌ Claude authentication failed\n\n" +
  text +
  '\n\nPlease authenticate Claude Code in your terminal:\n• Run "claude login" to use your Claude subscription\n' +
  "• Set the ANTHROPIC_API_KEY environment variable\n• Configure Claude's auth.json file\n\n💡 View Setup Instructions";
const bind = (b: Partial<RunBinding>): RunBinding => ({ workspaceId: "ws-1", software: "blender", isPlan: false, mode: "generate", tool: null, ...b });

describe("a build run", () => {
  it("ends with the tool saved under its metadata, the conclusion and the saved notice in the chat", async () => {
    const { f, runs } = setup({ isPlanMode: false });
    runs.begin(bind({}));
    const live: unknown[] = [];
    await replay(runs, loadRun("build_run"), () => live.push(runs.view.getState().streamMessages.length));

    expect(chat(f.state)).toEqual([
      { role: "assistant", content: "Run Cube Maker from the Corvanta panel." },
      { role: "system", content: '✅ Tool "Cube Maker" saved successfully' },
    ]);
    expect(f.state.sessionId).toBe(loadRun("build_run").find((e) => e.payload?.type === "session_info")!.payload.session_id);
    expect(f.saved).toEqual([
      {
        workspaceId: "ws-1",
        tool: {
          id: "ws-1",
          name: "Cube Maker",
          softwareType: "blender",
          code: "print(1)\n",
          createdAt: 7,
          version: 1,
          description: "Adds a cube at the origin",
          workspaceId: "ws-1",
        },
      },
    ]);
    expect(f.state.currentTool?.name).toBe("Cube Maker");
    expect(f.analytics).toEqual([
      { category: "ai_response", data: { message: "Run Cube Maker from the Corvanta panel.", toolId: "ws-1", version: "1.2.3", platform: "linux", mode: "generate" } },
    ]);
    // The run list grows with the run and is empty once it ended.
    expect(live.slice(0, 4)).toEqual([0, 1, 2, 3]);
    expect(runs.view.getState()).toMatchObject({ isGenerating: false, streamMessages: [] });
  });

  it("saves an edited tool under the file's name, keeping its creation time, version and switch", async () => {
    const tool = { id: "ws-1", workspaceId: "ws-1", name: "Old", softwareType: "blender" as const, code: "", createdAt: 99, version: 3, enabled: false };
    const { f, runs } = setup({ isPlanMode: false, currentTool: tool });
    // The run rewrites the tool file.
    f.setToolFile({ code: "print(0)\n", name: "Generated Tool", description: "From file", filename: "tool.py" });
    runs.begin(bind({ tool }));
    f.setToolFile({ code: "print(1)\n", name: "Generated Tool", description: "From file", filename: "tool.py" });
    await replay(runs, loadRun("build_run").filter((e) => e.payload?.type !== "tool_metadata"));
    expect(f.saved[0].tool).toMatchObject({ name: "Generated Tool", description: "From file", createdAt: 99, version: 3, enabled: false });
    expect(f.logs).toContain("info SESSION Ended with status: success");
  });

  it.each([
    [
      "the program's reply to a slash command",
      loadRun("answer_only_run"),
      loadRun("answer_only_run")
        .filter((e) => e.payload?.type === "text")
        .map((e) => e.payload.content)
        .join(""),
    ],
    [
      "an answer that names the tool as it is",
      [
        { event: "claude:session-started", payload: { is_planning: false, project_path: "/w", prompt: "p" } },
        { event: "claude:stream", payload: { type: "text", content: "It adds **one** cube." } },
        { event: "claude:stream", payload: { type: "tool_metadata", name: "Generated Tool", description: "From file", conclusion: "" } },
        { event: "claude:stream", payload: { type: "result", content: "It adds one cube.", is_error: false } },
        { event: "claude:session-ended", payload: { success: true, exit_code: 0 } },
      ] as RecordedEvent[],
      "It adds **one** cube.",
    ],
  ])("that changed nothing of the tool (%s) keeps its answer and saves nothing", async (_n, events, answer) => {
    const tool = { id: "ws-1", workspaceId: "ws-1", name: "Generated Tool", softwareType: "blender" as const, code: "", createdAt: 99, version: 3 };
    const { f, runs } = setup({ isPlanMode: false, currentTool: tool, isEditingTool: true });
    runs.begin(bind({ tool }));
    await replay(runs, events);
    const shown = chat(f.state);
    expect(shown).toHaveLength(1);
    expect(shown[0].role).toBe("assistant");
    expect(shown[0].content).toContain(answer);
    expect(f.saved).toEqual([]);
    expect(f.state.messages.some((m) => m.content.includes("saved successfully"))).toBe(false);
    expect(f.logs).toContain("info PERSIST The run changed nothing of the tool; nothing to save");
  });

  it("saves the tool it was sent for after the user moved to another tool, without touching that chat", async () => {
    const { f, runs } = setup({ isPlanMode: false });
    runs.begin(bind({}));
    const events = loadRun("build_run");
    await replay(runs, events.slice(0, 3));
    Object.assign(f.state, { activeWorkspaceId: "ws-2", selectedSoftware: "rhino", messages: [], sessionId: null });
    await replay(runs, events.slice(3));
    expect(f.saved.map((s) => [s.workspaceId, s.tool.softwareType, s.tool.name])).toEqual([["ws-1", "blender", "Cube Maker"]]);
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
  it("of an agent with ExitPlanMode shows exactly its plan, and its error line in the chat", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, loadRun("plan_run_exit_plan_mode"));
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

describe("recorded runs of the real agent program", () => {
  it("a plan run shows the plan file's text on the card, and nothing else", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, loadRun("plan_run"));
    expect([f.state.planComplete, f.state.lastPlan]).toEqual([true, "## Cube Maker\n\n1. Adds one cube at the origin.\n2. Names it Cube."]);
    expect(f.state.messages).toEqual([]);
  });

  it("carrying out the plan keeps a task list that ends all done, and saves the tool", async () => {
    const { f, runs } = setup({ isPlanMode: false });
    runs.begin(bind({}));
    const counts: string[] = [];
    const events = loadRun("execute_plan_run");
    await replay(runs, events, () => {
      const todos = new IncrementalFold().update(runs.runList()).liveView()?.todos;
      if (todos) counts.push(todos.filter((t) => t.status === "completed").length + "/" + todos.length);
    });
    expect([...new Set(counts)]).toEqual(["0/1", "0/2", "1/2", "2/2"]);
    expect(f.saved.map((s) => s.tool.name)).toEqual(["Cube Maker"]);
  });

  it.each([
    ["without a login", "not_logged_in_run", "Not logged in"],
    ["with a refused key", "refused_key_run", "Invalid API key · Fix external API key"],
  ])("a run %s ends in one notice: the agent's cause and how to sign in here, no slash command", async (_n, name, text) => {
    const { f, runs } = setup({ isPlanMode: false });
    runs.begin(bind({}));
    const retries: string[] = [];
    await replay(runs, loadRun(name), () => {
      const retry = new IncrementalFold().update(runs.runList()).liveView()?.retry;
      if (retry && !retries.includes(retry)) retries.push(retry);
    });
    expect(chat(f.state)).toEqual([{ role: "system", content: authNotice(text) }]);
    expect(f.state.messages[0].content).not.toMatch(/(^|\s)\/[a-z]/);
    expect(f.saved).toEqual([]);
    if (name === "refused_key_run")
      expect(retries).toEqual([
        "Retrying the request (attempt 1 of 2): 401 authentication_failed",
        "Retrying the request (attempt 2 of 2): 401 authentication_failed",
      ]);
  });
});

describe("a plan run of an agent without ExitPlanMode", () => {
  const planPath = "/home/u/.claude/plans/cube-grid-quiet-river.md";
  const started = { event: "claude:session-started", payload: { is_planning: true, project_path: "/w", prompt: "p" } } as RecordedEvent;
  const stream = (payload: unknown) => ({ event: "claude:stream", payload }) as RecordedEvent;
  const ended = (success: boolean) => ({ event: "claude:session-ended", payload: { success, exit_code: success ? 0 : 1 } }) as RecordedEvent;
  const write = (content: string) => stream({ type: "tool_use", name: "Write", parameters: { file_path: planPath, content } });
  const edit = (old_string: string, new_string: string, replace_all = false) =>
    stream({ type: "tool_use", name: "Edit", parameters: { file_path: planPath, old_string, new_string, replace_all } });
  const result = (content: string) => stream({ type: "result", content, is_error: false });

  it("shows the plan file's text as the run left it, edits included", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, [started, stream({ type: "text", content: "Writing the plan." }), write("## Cubes\n\n1. One cube."), edit("One cube.", "Two cubes."), result("Summary only."), ended(true)]);
    expect([f.state.planComplete, f.state.lastPlan]).toEqual([true, "## Cubes\n\n1. Two cubes."]);
    expect(f.state.messages).toEqual([]);
  });

  it("edits the plan file of an earlier run of the window", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, [started, write("a b a"), ended(true)]);
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, [started, edit("a", "c", true), ended(true)]);
    expect(f.state.lastPlan).toBe("c b c");
  });

  it("falls back to its answer when it edited a plan file it never saw written", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, [started, edit("x", "y"), stream({ type: "text", content: "The whole plan." }), result("The whole plan."), ended(true)]);
    expect([f.state.planComplete, f.state.lastPlan]).toEqual([true, "The whole plan."]);
  });

  it("writing other files is no plan", async () => {
    const { f, runs } = setup();
    runs.begin(bind({ isPlan: true, mode: "plan" }));
    await replay(runs, [
      started,
      stream({ type: "tool_use", name: "Write", parameters: { file_path: "/w/plans/x.md", content: "no" } }),
      stream({ type: "text", content: "Answer." }),
      result("Answer."),
      ended(true),
    ]);
    expect(f.state.planComplete).toBe(false);
    expect(chat(f.state)).toEqual([{ role: "assistant", content: "Answer." }]);
  });
});

describe("a failed run", () => {
  const started = { event: "claude:session-started", payload: { is_planning: false, project_path: "/w", prompt: "p" } } as RecordedEvent;
  const stream = (payload: unknown) => ({ event: "claude:stream", payload }) as RecordedEvent;
  const ended = (payload: unknown) => ({ event: "claude:session-ended", payload }) as RecordedEvent;
  const failed = (content: string) => stream({ type: "result", content, is_error: true });

  it.each([
    [
      "without a login tells how to sign in here, in BYOK mode",
      "byok",
      [stream({ type: "text", content: "Not logged in · Please run /login" }), failed("Not logged in · Please run /login"), ended({ success: false, exit_code: 1 })],
      authNotice("Not logged in"),
    ],
    [
      "whose advice names a slash command leaves that advice out, in Managed mode",
      "managed",
      [failed("Prompt is too long · Run /compact · or see /var/log/x"), ended({ success: false, exit_code: 1 })],
      "❌ Service error\n\nPrompt is too long · or see /var/log/x",
    ],
    [
      "with a refused key leaves the agent's text, in Managed mode",
      "managed",
      [failed("Invalid API key · Fix external API key"), ended({ success: false, exit_code: 1 })],
      "❌ Service error\n\nInvalid API key · Fix external API key",
    ],
    [
      "whose text names a login cause keeps the text beside the setup help",
      "byok",
      [failed("authentication failed · 401"), ended({ success: false, exit_code: 1 })],
      "❌ Claude authentication failed\n\nauthentication failed · 401\n\nPlease authenticate Claude Code in your terminal:",
    ],
    ["marked as an error though it exited well", "byok", [failed("Reached max turns: 3"), ended({ success: true, exit_code: 0 })], "Reached max turns: 3"],
    ["that exited well without a result", "byok", [stream({ type: "text", content: "hm" }), ended({ success: true, exit_code: 0 })], "Claude Code ended without a result"],
    ["whose exit could not be collected", "managed", [ended({ success: false, error: "wait failed" })], "❌ Service error\n\nwait failed"],
  ] as [string, string, RecordedEvent[], string][])("%s", async (_n, mode, events, notice) => {
    const { f, runs } = setup({ isPlanMode: false, claudeMode: mode });
    runs.begin(bind({}));
    await replay(runs, [started, ...events]);
    const notices = f.state.messages.filter((m) => m.role === "system" && m.content.startsWith("❌")).map((m) => m.content);
    expect(notices).toHaveLength(1);
    expect(notices[0]).toContain(notice);
    expect(f.logs.filter((l) => l.startsWith("error RUN FAILED "))).toHaveLength(1);
  });

  it("a run that ended well with its result leaves no notice", async () => {
    const { f, runs } = setup({ isPlanMode: false });
    runs.begin(bind({}));
    await replay(runs, [started, stream({ type: "result", content: "Done.", is_error: false }), ended({ success: true, exit_code: 0 })]);
    expect(f.state.messages.filter((m) => m.role === "system" && m.content.startsWith("❌"))).toEqual([]);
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
