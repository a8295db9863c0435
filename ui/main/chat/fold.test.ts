import { describe, expect, it } from "vitest";
import { ChoiceParser } from "./ChoiceParser";
import { foldRun, IncrementalFold, joinedText, liveViewOfFold } from "./StreamMessageProcessor";
import type { ClaudeStreamMessage } from "./streamTypes";
import { loadRun } from "./testing/fakeChat";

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
  const runs = ["build_run", "plan_run", "plan_run_without_plan", "plan_questions", "plan_choices", "error_run", "late_message"];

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
      expect(inc.liveView()).toEqual(liveViewOfFold(whole));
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
        expect(inc.liveView()).toEqual(liveViewOfFold(whole));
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
