import { describe, expect, it } from "vitest";
import type { SoftwareType } from "../../shared/commands";
import { createRunController } from "./runController";
import { describeRunError, formatRunError, formatRunFailure } from "./runErrors";
import { executePlan, sendMessage, type SendContext } from "./sendMessage";
import { fakeChat, type FakeState } from "../../test-support/fakeChat";

const IMPORTANT_NEW =
  "IMPORTANT: Do not provide any preamble or explanation text before taking action. Immediately use the Write tool to create the file, then output the metadata in the same response.";
const IMPORTANT_EDIT =
  "IMPORTANT: Do not provide any preamble or explanation text before taking action. Immediately use the appropriate tools (Write/Edit/Read) to complete the task, then output the metadata.";

function setup(initial: Partial<FakeState> = {}, input = "", images: string[] = []) {
  const f = fakeChat({ isPlanMode: false, ...initial });
  const runs = createRunController({ store: f.store, core: f.core, log: f.log, app: { version: "1.2.3", platform: "linux" }, schedule: (fn) => fn() });
  const composer = { input, images: [...images] };
  const ctx: SendContext = {
    store: f.store,
    core: f.core,
    log: f.log,
    app: { version: "1.2.3", platform: "linux" },
    runs,
    input: () => composer.input,
    images: () => composer.images,
    clearComposer: () => {
      composer.input = "";
      composer.images = [];
    },
    clearInput: () => {
      composer.input = "";
    },
    now: () => 42,
  };
  return { f, runs, ctx, composer };
}

describe("the first request of a chat", () => {
  it.each([
    [
      "blender",
      "Blender specifics: Define main() or execute() function. Don't clear existing objects unless requested. No wrapper functions.",
      "py",
    ],
    ["sketchup", "SketchUp specifics: Direct tool logic (no undo wrappers - Corvanta handles). No menu items.", "rb"],
    ["rhino", "Rhino specifics: IronPython 2.7 (no f-strings), define execute() function, add 'if __name__ == \"__main__\": execute()'", "py"],
    [
      "revit",
      "Revit specifics: IronPython 2.7 syntax (no f-strings), access via __revit__, NO Transaction wrappers (Corvanta handles), NO TaskDialog unless requested.\nStandard setup: uiapp = __revit__; uidoc = uiapp.ActiveUIDocument; doc = uidoc.Document if uidoc else None",
      "py",
    ],
    ["maya", "Write entry point code for Corvanta loader.", "py"],
  ])("of a new %s tool is wrapped byte for byte", async (host, instructions, ext) => {
    const { f, ctx } = setup({ selectedSoftware: host as SoftwareType }, "Make cubes");
    await sendMessage(ctx, false);
    expect(f.runs).toEqual([
      {
        command: "execute_claude_code",
        args: {
          workspaceId: "ws-1",
          projectPath: "/tools/ws-1",
          prompt: "Generate a " + host + " tool:\n\nMake cubes\n\n" + IMPORTANT_NEW + "Create tool." + ext + " using Write tool.\n" + instructions,
        },
      },
    ]);
  });

  it("of an edited, or a restored, tool asks to continue working on it", async () => {
    const tool = { id: "ws-1", workspaceId: "ws-1", name: "T", softwareType: "sketchup" as const, code: "", createdAt: 1, version: 2 };
    for (const initial of [{ isEditingTool: true }, { isEditingTool: false, currentTool: tool }]) {
      const { f, ctx } = setup({ selectedSoftware: "sketchup", ...initial }, "Add doors");
      await sendMessage(ctx, true);
      expect(f.runs[0]).toEqual({
        command: "execute_claude_planning",
        args: {
          workspaceId: "ws-1",
          projectPath: "/tools/ws-1",
          prompt: "Continue working on this sketchup tool:\n\nAdd doors\n\n" + IMPORTANT_EDIT + "Update tool.rb as needed using Read/Edit tools.",
        },
      });
    }
  });

  it("in plan mode goes to the planning command with the same text", async () => {
    const a = setup({}, "Make cubes");
    const b = setup({}, "Make cubes");
    await sendMessage(a.ctx, false);
    await sendMessage(b.ctx, true);
    expect(b.f.runs[0].command).toBe("execute_claude_planning");
    expect(b.f.runs[0].args.prompt).toBe(a.f.runs[0].args.prompt);
  });
});

describe("sending", () => {
  it("continues a reported session with the request alone, images after a blank line", async () => {
    const { f, ctx, composer } = setup({ sessionId: "s-1" }, "line one\nline two", ["/p/a.png", "C:\\img\\b c.jpg"]);
    await sendMessage(ctx, false);
    expect(f.runs[0]).toEqual({
      command: "continue_claude_code",
      args: { workspaceId: "ws-1", projectPath: "/tools/ws-1", prompt: 'line one\nline two\n\n@"/p/a.png" @"C:\\img\\b c.jpg"' },
    });
    expect(f.state.messages).toEqual([
      { id: expect.any(String), role: "user", content: "line one  \nline two", timestamp: 42, imagePaths: ["/p/a.png", "C:\\img\\b c.jpg"] },
    ]);
    expect(composer).toEqual({ input: "", images: [] });
    expect(f.logs).toContain("info USER Generate: line one\nline two...");
    expect(f.analytics).toEqual([
      { category: "user_message", data: { message: "line one\nline two", isEditing: false, toolId: "ws-1", version: "1.2.3", platform: "linux", mode: "generate" } },
    ]);
  });

  it("sends a chosen answer in plan mode as its own message, leaving the composer alone", async () => {
    const { f, ctx, composer } = setup({ sessionId: "s-1" }, "draft", ["/p/a.png"]);
    await sendMessage(ctx, true, "Walls");
    expect(f.runs[0]).toEqual({ command: "continue_claude_planning", args: { workspaceId: "ws-1", projectPath: "/tools/ws-1", prompt: "Walls" } });
    expect(f.state.messages.map((m) => [m.content, m.imagePaths])).toEqual([["Walls", undefined]]);
    expect(composer).toEqual({ input: "draft", images: ["/p/a.png"] });
    expect(f.state.isPlanMode).toBe(true);
  });

  it("adds the bearer token in Managed mode only", async () => {
    const managed = setup({ claudeMode: "managed", sessionId: "s" }, "hi");
    await sendMessage(managed.ctx, false);
    expect(managed.f.runs[0].args).toEqual({ workspaceId: "ws-1", projectPath: "/tools/ws-1", prompt: "hi", accessToken: "bearer-1" });
    const byok = setup({ claudeMode: "byok", sessionId: "s" }, "hi");
    await sendMessage(byok.ctx, false);
    expect("accessToken" in byok.f.runs[0].args).toBe(false);
  });

  it("sends nothing for a blank text or without a workspace", async () => {
    for (const [initial, input] of [[{}, "  \n "], [{ activeWorkspaceId: null }, "hi"]] as const) {
      const { f, ctx, runs } = setup(initial, input);
      await sendMessage(ctx, false);
      expect(f.runs).toEqual([]);
      expect(f.state.messages).toEqual([]);
      expect(runs.view.getState().isGenerating).toBe(false);
    }
  });

  it("marks a run as going until it ends, and a failed start as over with a notice", async () => {
    const ok = setup({}, "hi");
    await sendMessage(ok.ctx, false);
    expect(ok.runs.view.getState().isGenerating).toBe(true);

    const cases: [Partial<FakeState>, (f: ReturnType<typeof fakeChat>) => void, string][] = [
      [{ claudeMode: "managed" }, (f) => f.setBearer(null), "❌ Not logged in\n\nPlease log in to use Managed mode.\n\n💡 Log In"],
      [
        { claudeMode: "managed" },
        (f) => f.failRun("Failed to generate Bedrock token: TOKEN_EXPIRED"),
        "❌ Authentication expired\n\nYour session has expired. Please log in again to continue.\n\n💡 Log In",
      ],
      [
        { claudeMode: "byok" },
        (f) => f.failRun("Claude Code not found. Please ensure it's installed."),
        "❌ Claude Code not installed\n\nClaude Code needs to be installed for BYOK mode to work.\n\n💡 Installation Guide",
      ],
      [{ claudeMode: "managed" }, (f) => f.failPath("Failed to load tool metadata: gone"), "❌ Service error\n\nFailed to load tool metadata: gone"],
    ];
    for (const [initial, fail, notice] of cases) {
      const { f, ctx, runs } = setup(initial, "hi");
      fail(f);
      await sendMessage(ctx, false);
      expect(f.state.messages.map((m) => [m.role, m.content])).toEqual([
        ["user", "hi"],
        ["system", notice],
      ]);
      expect(runs.view.getState().isGenerating).toBe(false);
      expect(f.logs.some((l) => l.startsWith("error SEND ERROR"))).toBe(true);
    }
  });
});

describe("executing a plan", () => {
  it("echoes the plan and switches to execution whatever the toggle shows", async () => {
    const { f, ctx, composer, runs } = setup({ lastPlan: "1. Cubes", planComplete: true, isPlanMode: true, sessionId: "s" }, "typed", ["/a.png"]);
    await executePlan(ctx);
    expect(f.state.messages.map((m) => [m.role, m.content, m.id.startsWith("plan-")])).toEqual([
      ["user", "Execute the plan", false],
      ["assistant", "## Plan to implement\n\n1. Cubes", true],
    ]);
    expect(f.runs).toEqual([
      { command: "continue_claude_with_mode_switch", args: { workspaceId: "ws-1", projectPath: "/tools/ws-1", prompt: "Execute the plan" } },
    ]);
    expect(composer).toEqual({ input: "", images: ["/a.png"] });
    expect([f.state.planComplete, f.state.isPlanMode, runs.view.getState().isGenerating]).toEqual([false, false, true]);
    expect(f.analytics).toEqual([]);
  });

  it("without a workspace shows the notice of the missing workspace", async () => {
    for (const [mode, title] of [["byok", "Claude Code error"], ["managed", "Service error"]]) {
      const { f, ctx, runs } = setup({ activeWorkspaceId: null, claudeMode: mode });
      await executePlan(ctx);
      const notice = f.state.messages[f.state.messages.length - 1].content;
      expect(notice.startsWith("❌ " + title + "\n\nError: No active workspace found")).toBe(true);
      expect(runs.view.getState().isGenerating).toBe(false);
    }
  });
});

describe("describeRunError", () => {
  it.each([
    ["byok", "HTTP 401", "Claude authentication failed", "View Setup Instructions"],
    ["byok", "missing ANTHROPIC_API_KEY", "Claude authentication failed", "View Setup Instructions"],
    // Today's agent program without a login, and with a refused key.
    ["byok", "Not logged in · Please run /login", "Claude authentication failed", "View Setup Instructions"],
    ["byok", "Invalid API key · Fix external API key", "Claude authentication failed", "View Setup Instructions"],
    ["byok", "no claude binary here", "Claude Code not installed", "Installation Guide"],
    ["byok", "something", "Claude Code error", "View Documentation"],
    ["managed", "NOT_AUTHENTICATED", "Not logged in", "Log In"],
    ["managed", "Failed to generate Bedrock token: TOKEN_EXPIRED", "Authentication expired", "Log In"],
    ["managed", "Claude Code not found", "Service error", undefined],
  ])("%s %j", (mode, error, message, label) => {
    const info = describeRunError(error, mode);
    expect(info.message).toBe(message);
    expect(info.action?.label).toBe(label);
  });

  it("formats the BYOK sign-in help line by line", () => {
    expect(formatRunError(describeRunError(new Error("authentication failed"), "byok"))).toBe(
      "❌ Claude authentication failed\n\nPlease authenticate Claude Code in your terminal:\n" +
        '• Run "claude login" to use your Claude subscription\n• Set the ANTHROPIC_API_KEY environment variable\n' +
        "• Configure Claude's auth.json file\n\n💡 View Setup Instructions",
    );
    expect(formatRunError(describeRunError(new Error("x"), "managed"))).toBe("❌ Service error\n\nError: x");
  });

  it("shows the message of a refused token request, not its JSON body", () => {
    const prefix = "Failed to generate Bedrock token: Bedrock token API returned error 501 Not Implemented: ";
    const cases: [string, string][] = [
      [prefix + '{"message":"The local stand-ins issue no Bedrock tokens: use Bring Your Own Key."}',
        prefix + "The local stand-ins issue no Bedrock tokens: use Bring Your Own Key."],
      // No message, not JSON, an empty message: the text as it came.
      [prefix + '{"code":"X"}', prefix + '{"code":"X"}'],
      [prefix + "{not json", prefix + "{not json"],
      [prefix + '{"message":" "}', prefix + '{"message":" "}'],
    ];
    for (const [error, shown] of cases) {
      expect(describeRunError(error, "managed")).toEqual({ message: "Service error", helpText: shown });
      expect(formatRunFailure(error, "managed")).toBe("❌ Service error\n\n" + shown);
    }
  });

  it("names the installation's own login command", () => {
    expect(describeRunError("HTTP 401", "byok", "claude auth login").helpText).toContain(
      '• Run "claude auth login" to use your Claude subscription\n',
    );
  });
});

describe("the send's way to the run command", () => {
  // A user waits from the click to the run's start: with the tool's folder
  // already looked up, nothing is awaited before the command leaves, so it
  // goes in the click's own task, ahead of the chat's drawing of the request.
  it.each([
    ["folder known", "/known/ws-1", true],
    ["folder not looked up yet", null, false],
  ])("%s", async (_name, known, atOnce) => {
    const { f, ctx } = setup({ claudeMode: "byok" }, "Make cubes");
    const view = f.store;
    ctx.store = () => Object.assign(view(), { knownWorkspacePath: () => known });
    const sent = sendMessage(ctx, false);
    expect(f.runs.length).toBe(atOnce ? 1 : 0);
    await sent;
    expect(f.runs.map((r) => r.args.projectPath)).toEqual([known ?? "/tools/ws-1"]);
  });
});
