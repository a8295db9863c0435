import { describe, expect, it } from "vitest";
import { ChoiceParser } from "./ChoiceParser";
import { foldRun, IncrementalFold, joinedText, liveViewOfRun } from "./StreamMessageProcessor";
import type { ClaudeStreamMessage } from "./streamTypes";
import { loadRun } from "../../test-support/fakeChat";

const counter = () => {
  let t = 1000;
  return () => t++;
};
const fold = (list: ClaudeStreamMessage[]) => foldRun(list, counter());
const text = (content: string): ClaudeStreamMessage => ({ type: "text", content });
const tool = (name: string, parameters: unknown): ClaudeStreamMessage => ({ type: "tool_use", name, parameters });
const todo = (...items: [string, string][]) => tool("TodoWrite", { todos: items.map(([content, status]) => ({ content, status })) });
const blocks = (list: ClaudeStreamMessage[]) => fold(list).map((m) => [m.role, m.content]);

describe("folding a run", () => {
  it.each([
    ["consecutive texts merge", [text("a"), text("b")], [["assistant", [{ type: "text", text: "ab" }]]]],
    [
      "a text after a tool call starts a new block",
      [text("a"), tool("Read", { file_path: "x" }), text("b")],
      [["assistant", [{ type: "text", text: "a" }, { type: "tool_use", name: "Read", input: { file_path: "x" } }, { type: "text", text: "b" }]]],
    ],
    ["empty text, unnamed or parameterless calls are ignored", [text(""), tool("", {}), tool("Write", null), { type: "tool_use", name: "Write" } as ClaudeStreamMessage], []],
    [
      "a newer task list replaces the older one at its own place",
      [todo(["a", "pending"]), text("x"), todo(["a", "completed"])],
      [["assistant", [{ type: "text", text: "x" }, { type: "tool_use", name: "TodoWrite", input: { todos: [{ content: "a", status: "completed" }] } }]]],
    ],
    [
      "errors come first, in order, an empty one as Unknown error",
      [text("t"), { type: "error", message: "" }, { type: "error", message: "boom" }],
      [
        ["system", [{ type: "text", text: "Error: Unknown error" }]],
        ["system", [{ type: "text", text: "Error: boom" }]],
        ["assistant", [{ type: "text", text: "t" }]],
      ],
    ],
    [
      "usage, results, raw and session reports add nothing",
      [
        { type: "usage", input_tokens: 1, output_tokens: 2, cache_write_tokens: null, cache_read_tokens: null, total_cost: null },
        { type: "raw", content: "{}" },
        { type: "result", content: "done" },
        { type: "tool_result", tool_name: "t", result: "r" },
        { type: "session_info", session_id: "s", project_id: "p" },
        { type: "tool_metadata", name: "n", description: "d", conclusion: null },
      ],
      [],
    ],
  ] as [string, ClaudeStreamMessage[], unknown][])("%s", (_name, list, expected) => {
    expect(blocks(list)).toEqual(expected);
  });

  it("gives distinct ids to messages made within one millisecond", () => {
    const ids = foldRun([{ type: "error", message: "a" }, { type: "error", message: "b" }, text("c")], () => 5).map((m) => m.id);
    expect(new Set(ids).size).toBe(3);
  });

  it("joins the text of a fold, skipping tool calls and blank messages", () => {
    const f = fold([{ type: "error", message: "x" }, text("one"), tool("Read", {}), text("two")]);
    expect(joinedText(f)).toBe("Error: x\n\none\ntwo");
    expect(joinedText(fold([text("  "), tool("Read", {})]))).toBe("");
  });
});

describe("the incremental fold", () => {
  const runs = [
    "build_run",
    "plan_run",
    "execute_plan_run",
    "not_logged_in_run",
    "refused_key_run",
    "plan_run_exit_plan_mode",
    "plan_run_without_plan",
    "plan_questions",
    "plan_choices",
    "error_run",
    "late_message",
  ];

  // Every prefix of every recorded run: the same messages, blocks, ids and live view as a whole fold.
  it.each(runs)("equals the whole fold at every step of %s", (name) => {
    const list = loadRun(name)
      .filter((e) => e.event === "claude:stream")
      .map((e) => e.payload as ClaudeStreamMessage);
    const inc = new IncrementalFold(counter());
    const growing: ClaudeStreamMessage[] = [];
    for (const m of list) {
      growing.push(m);
      inc.update(growing);
      const whole = fold(growing);
      expect(inc.snapshot()).toEqual(whole);
      expect(inc.liveView()).toEqual(liveViewOfRun(growing, whole));
    }
  });

  it("equals the whole fold on a long generated run, and restarts on a new run list", () => {
    const kinds: ClaudeStreamMessage[] = [
      text("a"),
      text("b\n"),
      tool("Read", { file_path: "f" }),
      todo(["x", "in_progress"]),
      todo(["x", "completed"], ["y", "pending"]),
      { type: "error", message: "e" },
      tool("TodoWrite", { todos: "not a list" }),
      text(""),
      tool("TaskCreate", { subject: "t", activeForm: "Doing t" }),
      { type: "tool_result", tool_name: "x", result: "Task #1 created successfully: t" },
      tool("TaskUpdate", { taskId: "1", status: "in_progress" }),
      retryLine(2, 401),
    ];
    let seed = 7;
    const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) % kinds.length;
    const list: ClaudeStreamMessage[] = [];
    const inc = new IncrementalFold(counter());
    for (let i = 0; i < 3000; i++) {
      list.push({ ...kinds[rnd()] } as ClaudeStreamMessage);
      if (i % 97 === 0 || i === 2999) {
        inc.update(list);
        const whole = fold(list);
        expect(inc.snapshot()).toEqual(whole);
        expect(inc.liveView()).toEqual(liveViewOfRun(list, whole));
      }
    }
    const next = [text("new run")];
    expect(new IncrementalFold().update(list).update(next).liveView()).toEqual({ thinking: "new run" });
  });

  it("draws only task lists of the right shape", () => {
    const live = new IncrementalFold().update([
      tool("TodoWrite", { todos: [{ content: "ok", status: "pending" }, { content: 3, status: "pending" }, "x", { content: "y" }] }),
    ]).liveView();
    expect(live).toEqual({ todos: [{ content: "ok", status: "pending" }] });
    expect(new IncrementalFold().update([tool("TodoWrite", { todos: { a: 1 } })]).liveView()).toEqual({});
  });
});

const result = (r: string): ClaudeStreamMessage => ({ type: "tool_result", tool_name: "toolu_x", result: r });
function retryLine(attempt: number, status: number | null, error = "authentication_failed"): ClaudeStreamMessage {
  const line = { error, error_status: status, attempt, max_retries: 10, retry_delay_ms: 500, session_id: "s", subtype: "api_retry", type: "system" };
  return { type: "raw", content: JSON.stringify(line) };
}

describe("the task list", () => {
  const live = (list: ClaudeStreamMessage[]) => new IncrementalFold(counter()).update(list).liveView();

  it("of TaskCreate and TaskUpdate calls is one list with the ids the agent gave", () => {
    const list: ClaudeStreamMessage[] = [
      tool("ToolSearch", { query: "select:TaskCreate,TaskUpdate" }),
      tool("TaskCreate", { subject: "Write the tool file", description: "d", activeForm: "Writing the tool file" }),
      tool("TaskCreate", { subject: "Describe the tool", description: "d" }),
      tool("TaskCreate", { subject: "Spare", description: "d" }),
      // Results in another order than the calls still find their tasks.
      result("Task #8 created successfully: Describe the tool"),
      result("Task #7 created successfully: Write the tool file"),
      result("Task #9 created successfully: Spare"),
      tool("TaskUpdate", { taskId: "7", status: "in_progress" }),
      text("Writing."),
      tool("TaskUpdate", { taskId: "9", status: "deleted" }),
      tool("TaskUpdate", { taskId: "42", status: "completed" }),
      tool("TaskUpdate", { taskId: "8", subject: "Describe the new tool", activeForm: "Describing" }),
    ];
    expect(live(list)).toEqual({
      thinking: "Writing.",
      todos: [
        { content: "Write the tool file", status: "in_progress", activeForm: "Writing the tool file" },
        { content: "Describe the new tool", status: "pending", activeForm: "Describing" },
      ],
    });
    // One list block, at the place of the latest call that changed it.
    expect(blocks(list)[0][1]).toEqual([
      { type: "tool_use", name: "ToolSearch", input: { query: "select:TaskCreate,TaskUpdate" } },
      { type: "text", text: "Writing." },
      { type: "tool_use", name: "TodoWrite", input: { todos: live(list)!.todos } },
    ]);
    const done = [...list, tool("TaskUpdate", { taskId: "7", status: "completed" }), tool("TaskUpdate", { taskId: "8", status: "completed" })];
    expect(live(done)!.todos!.map((t) => t.status)).toEqual(["completed", "completed"]);
  });

  it("ignores task calls of another shape and updates of tasks it never saw", () => {
    expect(live([tool("TaskCreate", { description: "no subject" }), tool("TaskUpdate", { taskId: "1", status: "completed" }), tool("TaskCreate", "x")])).toBeNull();
    expect(blocks([tool("TaskList", {}), tool("TaskGet", { taskId: "1" })])[0][1]).toEqual([
      { type: "tool_use", name: "TaskList", input: {} },
      { type: "tool_use", name: "TaskGet", input: { taskId: "1" } },
    ]);
  });
});

describe("the retry report", () => {
  it.each([
    ["says the attempt and the cause", [retryLine(1, 401), retryLine(2, 401)], { retry: "Retrying the request (attempt 2 of 10): 401 authentication_failed" }],
    ["without a status names the error alone", [retryLine(1, null, "unknown")], { retry: "Retrying the request (attempt 1 of 10): unknown" }],
    ["goes once the agent goes on", [retryLine(1, 529, "overloaded"), text("Hello")], { thinking: "Hello" }],
    ["stays beside the text before it", [text("Hello"), retryLine(3, 529, "overloaded")], { thinking: "Hello", retry: "Retrying the request (attempt 3 of 10): 529 overloaded" }],
    ["other system lines are no retry", [{ type: "raw", content: '{"subtype":"init","type":"system","note":"api_retry"}' }, { type: "raw", content: "api_retry {" }], null],
  ] as [string, ClaudeStreamMessage[], unknown][])("%s", (_n, list, expected) => {
    expect(new IncrementalFold(counter()).update(list).liveView()).toEqual(expected);
    expect(liveViewOfRun(list)).toEqual(expected);
  });
});

describe("ChoiceParser", () => {
  const sample = "Intro\nCHOICE: early\nQUESTION: Which?\n  CHOICE:  Walls \nCHOICE:\nCHOICE:x\nQUESTION: Count?\nchoice: lower\nOutro";

  it("groups choices under their questions and drops choices before the first question", () => {
    expect(ChoiceParser.parseQuestionGroups(sample)).toEqual([
      { question: "Which?", choices: ["Walls"] },
      { question: "Count?", choices: [] },
    ]);
    expect(ChoiceParser.stripQuestionLines(sample)).toBe("Intro\nCHOICE:\nCHOICE:x\nchoice: lower\nOutro");
  });

  it("finds bare choices and strips only choice lines", () => {
    const t = "  Pick:\nCHOICE: A\n\tCHOICE: B \nCHOICE:C\n";
    expect(ChoiceParser.parseChoices(t)).toEqual(["A", "B"]);
    expect(ChoiceParser.stripChoiceLines(t)).toBe("Pick:\nCHOICE:C");
    expect(ChoiceParser.parseQuestionGroups(t)).toEqual([]);
    expect(ChoiceParser.parseChoices("CHOICE:   \nplain")).toEqual([]);
  });
});
