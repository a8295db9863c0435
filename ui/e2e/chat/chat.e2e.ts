// The builder page, built with the application's own build and shown in
// chromium under the application's content security policy, against a fake core.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import type { Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { canRun, launch, openPage, screenshot, scrollAtRest, type Browser } from "../../test-support/harness";
import type { Script } from "../../test-support/fakeBridge";
import { fail } from "../../test-support/fakeBridge";
import { loadRun, type RecordedEvent } from "../../test-support/fakeChat";
import { buildAndServeChatPage, CHAT_PAGE } from "../../test-support/chat-page/build";
import type { useStore } from "../../main/app/store";

type Page = Awaited<ReturnType<typeof openPage>>["page"];

// The browser's page processes: the renderers below the chromium this test
// process started.
function rendererProcesses(): number[] {
  const parent = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid: number): boolean => {
    for (let p = parent.get(pid); p !== undefined && p > 1; p = parent.get(p)) if (p === process.pid) return true;
    return false;
  };
  return [...parent.keys()].filter((pid) => {
    try {
      return below(pid) && readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer");
    } catch {
      return false;
    }
  });
}

function statusKib(pid: number, field: string): number {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+)`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The peak resident size starts again from what is resident now.
function resetPeak(pid: number) {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
  } catch {
    // not ours to reset: the peak then counts from the process's start
  }
}
// The page puts the app store here (test-support/chat-page/main.tsx).
type ChatPageWindow = { __chatStore: typeof useStore };
// The chat's own text, not the copy its live region keeps for assistive technology.
const shown = (page: Page, text: string) => page.getByText(text).and(page.locator(":not([data-testid=chat-announcer])"));

// How many values a property of an element takes in a second of frames.
function valuesInASecond(element: ReturnType<Page["locator"]>, property: "transform" | "opacity"): Promise<number> {
  return element.evaluate(
    (el, prop) =>
      new Promise<number>((done) => {
        const seen = new Set<string>();
        const until = performance.now() + 1000;
        const look = () => {
          seen.add(getComputedStyle(el)[prop]);
          if (performance.now() < until) requestAnimationFrame(look);
          else done(seen.size);
        };
        requestAnimationFrame(look);
      }),
    property,
  );
}

const skip = canRun();
const WS = "0b6a3c52-1f7e-4d2a-9b8c-5e4f3a2b1c0d";
const TOKENS = JSON.stringify({ access_token: "access-1", refresh_token: "r", id_token: "id-token-1", expires_in: 3600 });

const base: Script = {
  get_current_claude_mode: "byok",
  check_claude_authenticated: true,
  get_claude_login_command: "claude auth login",
  get_loader_status: { statuses: [] },
  create_tool_workspace: { id: WS, name: "New Blender Tool", software_type: "blender", version: 0, description: null, is_enabled: true, created_at: "", updated_at: "" },
  get_workspace_path: "/tools/" + WS,
  execute_claude_code: null,
  execute_claude_planning: null,
  continue_claude_code: null,
  continue_claude_planning: null,
  continue_claude_with_mode_switch: null,
  read_workspace_tool: { code: "import bpy\n", name: "Generated Tool", description: "d", filename: "tool.py" },
  save_tool: "/tools/" + WS + "/tool.py",
  load_all_tools: [],
  has_unsaved_changes: false,
  check_git_initialized: false,
  get_tool_versions: [],
  "plugin:credentials|get": null,
};

describe.skipIf(skip || process.env.CORVANTA_SKIP_CHAT_E2E)("the builder page in chromium", () => {
  let served: { origin: string; server: Server };
  let browser: Browser;

  beforeAll(async () => {
    served = await buildAndServeChatPage("ui-chat-dist");
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    served?.server.close();
  });

  async function open(script: Script = {}, state?: Record<string, unknown>) {
    const q = state ? "?state=" + encodeURIComponent(JSON.stringify(state)) : "";
    const opened = await openPage(browser, served.origin + CHAT_PAGE + q, { ...base, ...script });
    const { page, bridge } = opened;
    const replay = async (events: RecordedEvent[]) => {
      for (const e of events) bridge.deliver(e.event, e.payload);
      // The deliveries reach the page in order; a no-op round trip waits for them.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    };
    const pickBlender = async () => {
      await page.getByRole("button", { name: "Blender" }).click();
      await page.getByTestId("chat-input").waitFor();
    };
    const send = async (text: string) => {
      await page.getByTestId("chat-input").fill(text);
      await page.getByRole("button", { name: "Send" }).click();
    };
    return { ...opened, replay, pickBlender, send };
  }

  it("tells a BYOK user without a login the chosen installation's login command", async () => {
    for (const scheme of ["light", "dark"] as const) {
      const themed = scheme === "light" ? browser : await launch(scheme);
      try {
        const { page, problems } = await openPage(themed, served.origin + CHAT_PAGE, { ...base, check_claude_authenticated: false });
        await page.getByRole("button", { name: "Blender" }).click();
        const command = page.locator("pre code", { hasText: "claude auth login" });
        await expect.poll(() => command.count()).toBe(1);
        expect(await page.getByText("claude login", { exact: true }).count()).toBe(0);
        await screenshot(page, `chat-byok-login-${scheme}.png`);
        expect(problems).toEqual([]);
      } finally {
        if (themed !== browser) await themed.close();
      }
    }
  });

  it("sends a first request in BYOK mode, shows thinking and the task list, and saves the tool at the end", async () => {
    const { page, bridge, replay, pickBlender, send, problems } = await open();
    await pickBlender();
    expect(await page.getByTestId("chat-title").textContent()).toBe("New Blender Tool");
    await send("A grid of cubes");
    await expect.poll(() => bridge.callsOf("execute_claude_code")).toHaveLength(1);
    const args = bridge.callsOf("execute_claude_code")[0];
    expect(Object.keys(args).sort()).toEqual(["projectPath", "prompt", "workspaceId"]);
    expect(args.prompt.startsWith("Generate a blender tool:\n\nA grid of cubes\n\nIMPORTANT:")).toBe(true);
    await expect.poll(() => page.getByTestId("thinking-indicator").textContent()).toContain("🚀 Starting generation...");
    expect(await page.getByRole("button", { name: "Send" }).isDisabled()).toBe(true);
    // It turns while the agent works, in steps: every frame drawn costs the
    // whole window's compositing.
    const turns = await valuesInASecond(page.getByTestId("thinking-indicator").locator(".animate-spin"), "transform");
    expect(turns).toBeGreaterThan(1);
    expect(turns).toBeLessThanOrEqual(13);

    const run = loadRun("build_run");
    // Recorded from the real agent program: its task tools, loaded through ToolSearch.
    await replay(run.slice(0, 12));
    await expect.poll(() => page.getByTestId("thinking-text").textContent()).toBe("💭 Writing the tool file.");
    await expect.poll(() => page.getByTestId("todo-count").textContent()).toBe("0/2 completed");
    expect(await page.getByTestId("todo-list").textContent()).toContain("Writing the tool file");
    // The pulse too: 12 values a second each way (a second may see both ways).
    const pulse = await valuesInASecond(page.getByLabel("in progress"), "opacity");
    expect(pulse).toBeGreaterThan(1);
    expect(pulse).toBeLessThanOrEqual(26);
    await replay(run.slice(12, 17));
    await expect.poll(() => page.getByTestId("todo-count").textContent()).toBe("1/2 completed");
    expect(await page.getByTestId("todo-list").textContent()).toContain("Describing the tool");
    await screenshot(page, "chat-build-run.png");
    await replay(run.slice(17));
    await expect.poll(() => shown(page, '✅ Tool "Cube Maker" saved successfully').count()).toBe(1);
    expect(await shown(page, "Run Cube Maker from the Corvanta panel.").count()).toBe(1);
    expect(bridge.callsOf("save_tool")[0]).toMatchObject({ workspaceId: WS, tool: { id: WS, name: "Cube Maker", code: "import bpy\n", softwareType: "blender", version: 1 } });
    await expect.poll(() => page.getByTestId("chat-title").textContent()).toBe("Cube Maker");
    expect(await page.getByTestId("thinking-indicator").count()).toBe(0);

    // The session reported by the run makes the next request a continuation.
    await send("Bigger cubes");
    await expect.poll(() => bridge.callsOf("continue_claude_code")).toEqual([{ workspaceId: WS, projectPath: "/tools/" + WS, prompt: "Bigger cubes" }]);
    expect(problems).toEqual([]);
  });

  it("sends whole what stands in the box: typed while the tool's folder is being made, and on a busy page", async () => {
    // The folder is made only when the test says so.
    let makeFolder!: () => void;
    const folderMade = new Promise<void>((r) => (makeFolder = r));
    const { page, bridge, problems } = await open({
      create_tool_workspace: async () => {
        await folderMade;
        return base.create_tool_workspace as never;
      },
    });
    await page.getByRole("button", { name: "Blender" }).click();
    const input = page.getByTestId("chat-input");
    await input.waitFor();
    await expect.poll(() => bridge.callsOf("create_tool_workspace")).toHaveLength(1);
    await input.pressSequentially("Make a tool that adds");
    // Nothing can be sent before the folder exists; what was typed stays.
    expect(await page.getByRole("button", { name: "Send" }).isDisabled()).toBe(true);
    makeFolder();
    await expect.poll(() => page.getByTestId("chat-title").textContent()).toBe("New Blender Tool");
    expect(await input.inputValue()).toBe("Make a tool that adds");

    // A busy page: the last words typed go out with the request.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 20 });
    await input.pressSequentially(" a cube at the origin");
    await page.getByRole("button", { name: "Send" }).click();
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    await expect.poll(() => bridge.callsOf("execute_claude_code")).toHaveLength(1);
    expect(bridge.callsOf("execute_claude_code")[0].prompt.startsWith("Generate a blender tool:\n\nMake a tool that adds a cube at the origin\n\nIMPORTANT:")).toBe(true);
    await expect.poll(() => shown(page, "Make a tool that adds a cube at the origin").count()).toBe(1);
    expect(await input.inputValue()).toBe("");
    expect(problems).toEqual([]);
  });

  it("attaches images, shows them as thumbnails and sends their references; edits and opens the tool", async () => {
    const saved = { id: WS, workspaceId: WS, name: "Cube Grid", softwareType: "blender", code: "", createdAt: 1, version: 1, description: "Old" };
    const { page, bridge, send } = await open(
      {
        "plugin:dialog|open": ["/home/u/Pictures/ref one.png", "C:\\pics\\b.jpg"],
        update_tool_metadata: { name: "Cube Grid 2", description: "Old", software_type: "blender", created_at: "", updated_at: "" },
        open_folder_native: null,
      },
      { activeWorkspaceId: WS, currentTool: saved, isEditingTool: true, savedTools: [saved], selectedSoftware: "blender" },
    );
    await page.getByTitle("Attach images").click();
    const badges = page.getByTestId("attachments");
    await expect.poll(() => badges.textContent()).toBe("ref one.pngb.jpg");
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ multiple: true, filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp"] }] }]);
    await send("Use these");
    await expect.poll(() => bridge.callsOf("execute_claude_code")).toHaveLength(1);
    expect(bridge.callsOf("execute_claude_code")[0].prompt).toContain('Use these\n\n@"/home/u/Pictures/ref one.png" @"C:\\pics\\b.jpg"\n\nIMPORTANT:');
    const thumbs = page.locator("[data-role=user] img");
    expect(await thumbs.evaluateAll((imgs) => imgs.map((i) => [i.getAttribute("alt"), i.getAttribute("src")]))).toEqual([
      ["ref one.png", "asset://localhost/" + encodeURIComponent("/home/u/Pictures/ref one.png")],
      ["b.jpg", "asset://localhost/" + encodeURIComponent("C:\\pics\\b.jpg")],
    ]);
    expect(await badges.count()).toBe(0);

    await page.getByTitle("Edit tool name and description").click();
    const dialog = page.getByRole("dialog", { name: "Edit Tool" });
    await dialog.getByPlaceholder("Enter tool name").fill("  Cube Grid 2 ");
    await dialog.getByPlaceholder("Enter tool description (optional)").fill("");
    await dialog.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => bridge.callsOf("update_tool_metadata")).toEqual([{ request: { tool_id: WS, software_type: "blender", name: "Cube Grid 2" } }]);
    await expect.poll(() => page.getByTestId("chat-title").textContent()).toBe("Cube Grid 2");

    await page.getByTitle("Open folder").click();
    await expect.poll(() => bridge.callsOf("open_folder_native")).toEqual([{ path: "/tools/" + WS }]);
  });

  it("sends the bearer token in Managed mode, and a refused sign-in as a notice", async () => {
    const { page, bridge, pickBlender, send } = await open({ get_current_claude_mode: "managed", "plugin:credentials|get": TOKENS });
    await pickBlender();
    await send("Hello");
    await expect.poll(() => bridge.callsOf("execute_claude_code")).toHaveLength(1);
    expect(bridge.callsOf("execute_claude_code")[0].accessToken).toBe("id-token-1");
    expect(await page.locator("[title^='Managed — ']").textContent()).toBe("Managed");

    const second = await open({ get_current_claude_mode: "managed", "plugin:credentials|get": TOKENS, execute_claude_code: fail("Failed to generate Bedrock token: TOKEN_EXPIRED") });
    await second.pickBlender();
    await second.send("Hello");
    await expect.poll(() => shown(second.page, "❌ Authentication expired").count()).toBe(1);
    expect(await second.page.getByRole("button", { name: "Send" }).isDisabled()).toBe(true); // the input was emptied
    await second.page.getByTestId("chat-input").fill("again");
    expect(await second.page.getByRole("button", { name: "Send" }).isDisabled()).toBe(false);
  });

  it("plans, shows the plan card and executes the plan", async () => {
    const { page, bridge, replay, pickBlender, send } = await open();
    await pickBlender();
    await page.getByLabel("Plan Mode").check();
    expect(await page.getByTestId("builder-chat").getAttribute("data-mode")).toBe("plan");
    await send("A grid of cubes");
    await expect.poll(() => bridge.callsOf("execute_claude_planning")).toHaveLength(1);
    await replay(loadRun("plan_run"));
    await expect.poll(() => page.getByTestId("plan-card").count()).toBe(1);
    expect(await page.getByTestId("plan-card").textContent()).toContain("Names it Cube.");
    expect(await page.getByTestId("thinking-indicator").count()).toBe(0);
    await screenshot(page, "chat-plan-card.png");
    await page.getByRole("button", { name: "Execute Plan" }).click();
    await expect.poll(() => bridge.callsOf("continue_claude_with_mode_switch")).toEqual([{ workspaceId: WS, projectPath: "/tools/" + WS, prompt: "Execute the plan" }]);
    expect(await page.getByTestId("plan-card").count()).toBe(0);
    expect(await shown(page, "Plan to implement").count()).toBe(1); // the echoed plan
  });

  it("answers the agent's questions with the form, and its choices with chips", async () => {
    const { page, bridge, replay, pickBlender, send } = await open();
    await pickBlender();
    await page.getByLabel("Plan Mode").check();
    await send("Walls please");
    await expect.poll(() => bridge.callsOf("execute_claude_planning")).toHaveLength(1);
    await replay(loadRun("plan_questions"));
    const form = page.getByTestId("question-form");
    await form.waitFor();
    const cont = form.getByRole("button", { name: "Continue →" });
    await form.getByRole("button", { name: "Walls" }).click();
    expect(await cont.isDisabled()).toBe(true);
    await form.getByPlaceholder("Type your answer…").fill("   ");
    expect(await cont.isDisabled()).toBe(true);
    await form.getByPlaceholder("Type your answer…").fill("three");
    await cont.click();
    // That run reported no session, so the answer starts a new conversation.
    const planned = () => bridge.callsOf("execute_claude_planning").map((a) => a.prompt);
    await expect.poll(() => planned().length).toBe(2);
    expect(planned()[1].startsWith("Generate a blender tool:\n\n1. Walls\n2. three\n\nIMPORTANT:")).toBe(true);
    // While that run goes, and after it, the older form stays disabled.
    expect(await cont.isDisabled()).toBe(true);

    await replay(loadRun("plan_choices"));
    const chips = page.getByTestId("choice-chips");
    await chips.waitFor();
    await chips.getByRole("button", { name: "Classic" }).click();
    await expect.poll(() => planned().length).toBe(3);
    expect(planned()[2].startsWith("Generate a blender tool:\n\nClassic\n\n")).toBe(true);
    expect(await chips.getByRole("button", { name: "Modern" }).isDisabled()).toBe(true);
  });

  it("offers the loader and installs it for every version", async () => {
    const status = { statuses: [{ software: "blender", versions: [], overall_status: "partial" as const }] };
    const { page, bridge, pickBlender } = await open({ get_loader_status: status, install_loader: null });
    await pickBlender();
    const banner = page.getByTestId("loader-banner");
    await banner.waitFor();
    expect(await banner.textContent()).toContain("⚡ Run this tool in Blender? Install the Corvanta loader first.");
    bridge.answer({ get_loader_status: { statuses: [{ software: "blender", versions: [], overall_status: "up_to_date" as const }] } });
    await banner.getByRole("button", { name: "Install" }).click();
    await expect.poll(() => bridge.callsOf("install_loader")).toEqual([{ software: "blender", version: null }]);
    await expect.poll(() => banner.count()).toBe(0);

    const upd = await open({ get_loader_status: { statuses: [{ software: "blender", versions: [], overall_status: "needs_update" as const }] } });
    await upd.pickBlender();
    await upd.page.getByTestId("loader-banner").getByRole("button", { name: "Update" }).waitFor();
    await upd.page.getByTitle("Dismiss").click();
    expect(await upd.page.getByTestId("loader-banner").count()).toBe(0);
  });

  it("says while the agent retries, and leaves its failure text as a notice, in both themes", async () => {
    const run = loadRun("refused_key_run");
    const retried = run.findIndex((e) => e.payload?.type === "raw" && String(e.payload.content).includes('"attempt":2'));
    const dark = await launch("dark");
    try {
      for (const [theme, b] of [["light", browser], ["dark", dark]] as const) {
        const opened = await openPage(b, served.origin + CHAT_PAGE, { ...base });
        const { page, bridge } = opened;
        await page.getByRole("button", { name: "Blender" }).click();
        await page.getByTestId("chat-input").fill("A cube");
        await page.getByRole("button", { name: "Send" }).click();
        await expect.poll(() => bridge.callsOf("execute_claude_code")).toHaveLength(1);
        for (const e of run.slice(0, retried + 1)) bridge.deliver(e.event, e.payload);
        await expect.poll(() => page.getByTestId("retry-text").textContent()).toBe("🔁 Retrying the request (attempt 2 of 2): 401 authentication_failed");
        await screenshot(page, "chat-retry-" + theme + ".png");
        for (const e of run.slice(retried + 1)) bridge.deliver(e.event, e.payload);
        await expect.poll(() => shown(page, "Invalid API key · Fix external API key").count()).toBe(1);
        expect(await page.getByTestId("thinking-indicator").count()).toBe(0);
        // The help names this installation's login command.
        const notice = page.locator("[data-role=system]").last();
        expect(await notice.textContent()).toContain('Run "claude auth login" to use your Claude subscription');
        await screenshot(page, "chat-run-failed-" + theme + ".png");
        await page.close();
      }
    } finally {
      await dark.close();
    }
  });

  it("ends a run without a login with how to sign in here, never a slash command", async () => {
    const { page, bridge, replay, pickBlender, send } = await open();
    await pickBlender();
    await send("A cube");
    await expect.poll(() => bridge.callsOf("execute_claude_code")).toHaveLength(1);
    await replay(loadRun("not_logged_in_run"));
    const notice = page.locator("[data-role=system]").last();
    await expect.poll(() => notice.textContent()).toContain("❌ Claude authentication failed");
    const text = (await notice.innerText()).replace(/\s+/g, " ");
    expect(text).toContain('Not logged in Please authenticate Claude Code in your terminal: • Run "claude auth login" to use your Claude subscription');
    expect(text).not.toContain("/login");
    expect(bridge.callsOf("save_tool")).toEqual([]);
  });

  it("shows the answer of a run that changed nothing of a saved tool, and says nothing of a save", async () => {
    const saved = { id: WS, workspaceId: WS, name: "Generated Tool", softwareType: "blender", code: "", createdAt: 1, version: 1, description: "d" };
    const { page, bridge, replay, send, problems } = await open({}, { activeWorkspaceId: WS, currentTool: saved, isEditingTool: true, savedTools: [saved], selectedSoftware: "blender", sessionId: "s-1" });
    await send("/cost");
    await expect.poll(() => bridge.callsOf("continue_claude_code")).toEqual([{ workspaceId: WS, projectPath: "/tools/" + WS, prompt: "/cost" }]);
    await replay(loadRun("answer_only_run"));
    const answer = page.locator("[data-role=assistant]").last();
    // The program's own reply, as recorded.
    const reply = loadRun("answer_only_run").find((e) => e.payload?.type === "text")!.payload.content as string;
    await expect.poll(() => answer.textContent()).toContain(reply.split("\n")[0].trim());
    expect(await page.getByText("saved successfully").count()).toBe(0);
    expect(bridge.callsOf("save_tool")).toEqual([]);
    expect(await page.getByTestId("thinking-indicator").count()).toBe(0);
    expect(problems).toEqual([]);
  });

  it("keeps HTML, scripts and script links in agent text inert", async () => {
    const { page, bridge, replay, pickBlender, send, problems } = await open({ "plugin:opener|open_url": null });
    await pickBlender();
    await page.getByLabel("Plan Mode").check();
    await send("Hi");
    await expect.poll(() => bridge.callsOf("execute_claude_planning")).toHaveLength(1);
    const hostile =
      'Look <img src=x onerror="window.__pwned=1"> here\n\n<script>window.__pwned=2</script>\n\n[run me](javascript:window.__pwned=3) and [docs](https://example.com/docs)';
    await replay([
      { event: "claude:session-started", payload: { is_planning: true, project_path: "/p", prompt: "p" } },
      { event: "claude:stream", payload: { type: "text", content: hostile } },
      { event: "claude:stream", payload: { type: "result", content: hostile, is_error: false } },
      { event: "claude:session-ended", payload: { success: true, exit_code: 0 } },
    ]);
    const bubble = page.locator("[data-role=assistant]").last();
    await expect.poll(() => bubble.textContent()).toContain('<img src=x onerror="window.__pwned=1">');
    expect(await bubble.textContent()).toContain("<script>");
    expect(await bubble.locator("img, script, a[href^='javascript']").count()).toBe(0);
    await bubble.getByText(/run me/).click();
    await bubble.getByRole("button", { name: "docs" }).click();
    expect(await page.getByTestId("link-address").textContent()).toBe("https://example.com/docs");
    await page.getByRole("button", { name: "Open link" }).click();
    await expect.poll(() => bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.com/docs" }]);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(problems.filter((p) => !p.includes("Content Security Policy"))).toEqual([]);
  });

  it.each(["light", "dark"] as const)("keeps the page answering and hostile agent text readable (%s theme)", async (theme) => {
    const themed = theme === "light" ? browser : await launch(theme);
    try {
      const { page, bridge } = await openPage(themed, served.origin + CHAT_PAGE, base);
      await page.getByRole("button", { name: "Blender" }).click();
      await page.getByTestId("chat-input").waitFor();
      await page.getByLabel("Plan Mode").check();
      const texts: [string, string][] = [
        ["quotes", ">".repeat(10_000)],
        ["dashes", "- ".repeat(10_000)],
        ["marks", "*_".repeat(50_000)],
        ["lists", Array.from({ length: 3_000 }, (_, i) => " ".repeat(3 * i) + "- level " + i).join("\n")],
        ["plain", "plain words ".repeat(900_000)],
      ];
      for (const [i, [name, text]] of texts.entries()) {
        await page.getByTestId("chat-input").fill("Show " + name);
        await page.getByRole("button", { name: "Send" }).click();
        await expect.poll(() => bridge.callsOf("execute_claude_planning").length + bridge.callsOf("continue_claude_planning").length).toBe(i + 1);
        for (const e of [
          { event: "claude:session-started", payload: { is_planning: true, project_path: "/p", prompt: "p" } },
          { event: "claude:stream", payload: { type: "text", content: "BEGIN-" + name + " " + text } },
          { event: "claude:session-ended", payload: { success: true, exit_code: 0 } },
        ])
          bridge.deliver(e.event, e.payload);
        const bubble = page.locator("[data-role=assistant]").last();
        await expect.poll(() => bubble.evaluate((b) => b.textContent?.startsWith("BEGIN-" + name)), { timeout: 60_000 }).toBe(true);
        const t0 = Date.now();
        expect(await page.evaluate(() => 1 + 1)).toBe(2);
        console.log(`hostile text ${name} (${theme}): the page answered in ${Date.now() - t0} ms`);
      }
      // The 10 MB text ends in the mark, with the whole text a click away.
      const mark = page.getByTestId("shortened-mark").last();
      expect(await mark.textContent()).toContain("shown shortened (100,000 of 10,800,012 characters)");
      await mark.scrollIntoViewIfNeeded();
      await screenshot(page, `chat-hostile-text-${theme}.png`);
    } finally {
      if (themed !== browser) await themed.close();
    }
  }, 300_000);

  it("opens the full text of a 9 MB message with the window answering, in memory in proportion to the text", async () => {
    const { page, bridge } = await openPage(browser, served.origin + CHAT_PAGE, base);
    await page.getByRole("button", { name: "Blender" }).click();
    await page.getByTestId("chat-input").waitFor();
    await page.getByLabel("Plan Mode").check();
    await page.getByTestId("chat-input").fill("Show it all");
    await page.getByRole("button", { name: "Send" }).click();
    await expect.poll(() => bridge.callsOf("execute_claude_planning").length).toBe(1);
    const line = "line of the agent's output " + "x".repeat(60) + "\n";
    const text = "BEGIN-FULL\n" + line.repeat(Math.ceil((9 * 1024 * 1024) / line.length)) + "END-OF-TEXT";
    for (const e of [
      { event: "claude:session-started", payload: { is_planning: true, project_path: "/p", prompt: "p" } },
      { event: "claude:stream", payload: { type: "text", content: text } },
      { event: "claude:session-ended", payload: { success: true, exit_code: 0 } },
    ])
      bridge.deliver(e.event, e.payload);
    const open = page.getByRole("button", { name: "Open the full text" }).last();
    await open.waitFor();

    // The main thread's longest stall: a timer that should run every 10 ms.
    await page.evaluate(() => {
      const w = window as unknown as { __stall: { max: number; stop: boolean } };
      w.__stall = { max: 0, stop: false };
      let last = performance.now();
      const tick = () => {
        const now = performance.now();
        w.__stall.max = Math.max(w.__stall.max, now - last - 10);
        last = now;
        if (!w.__stall.stop) setTimeout(tick, 10);
      };
      setTimeout(tick, 10);
    });
    // What the chat itself still does with the new message is not the dialog's.
    await page.waitForTimeout(1_000);
    const settled = await page.evaluate(() => {
      const w = window as unknown as { __stall: { max: number } };
      const max = w.__stall.max;
      w.__stall.max = 0;
      return max;
    });
    console.log(`before the dialog, the chat's own longest stall: ${settled.toFixed(0)} ms`);
    const renderers = rendererProcesses();
    for (const pid of renderers) resetPeak(pid);
    const before = new Map(renderers.map((pid) => [pid, statusKib(pid, "VmRSS")]));

    await open.click();
    const view = page.getByTestId("full-text");
    await view.waitFor();
    const stallOf = () =>
      page.evaluate(() => (window as unknown as { __stall: { max: number } }).__stall.max);
    const peakGrowth = () => Math.max(0, ...renderers.map((pid) => statusKib(pid, "VmHWM") - (before.get(pid) ?? 0)));
    // Open: the page answers, and has not stalled nor grown out of proportion.
    let t0 = Date.now();
    expect(await page.evaluate(() => 1 + 1)).toBe(2);
    const openedIn = Date.now() - t0;
    const openStall = await stallOf();
    const openGrowth = peakGrowth();
    console.log(`full text of ${(text.length / 1e6).toFixed(1)} MB opened: longest stall ${openStall.toFixed(0)} ms, ` +
      `a call answered in ${openedIn} ms, renderer peak +${(openGrowth / 1024).toFixed(0)} MiB`);
    // Bounds, not speeds: a whole-text field stalled the window for most of a
    // minute and took more than a gigabyte for this text.
    expect(openStall).toBeLessThan(1_000);
    expect(openGrowth).toBeLessThan(200 * 1024);

    await expect.poll(() => view.getAttribute("data-complete")).toBe("true");
    expect(await page.getByText(`${text.length.toLocaleString("en-US")} characters`, { exact: true }).count()).toBe(1);
    expect(await view.locator("[data-testid=full-text-rows] > div").first().textContent()).toBe("BEGIN-FULL");
    // To its end with the keyboard, as a reader would go, and back, each key
    // pressed once the last one's scroll has come to rest.
    const rowsDrawn = () =>
      view.evaluate((v) => {
        const rows = v.querySelector("[data-testid=full-text-rows]");
        return {
          first: rows?.firstElementChild?.textContent,
          last: rows?.lastElementChild?.textContent,
          scrollTop: Math.round(v.scrollTop),
          atEnd: Math.abs(v.scrollHeight - v.clientHeight - v.scrollTop) < 1,
        };
      });
    await view.focus();
    await page.keyboard.press("End");
    await scrollAtRest(view);
    await expect.poll(rowsDrawn).toMatchObject({ last: "END-OF-TEXT", atEnd: true });
    await page.keyboard.press("PageUp");
    await scrollAtRest(view);
    expect((await rowsDrawn()).atEnd).toBe(false);
    await page.keyboard.press("Home");
    await scrollAtRest(view);
    await expect.poll(rowsDrawn).toMatchObject({ first: "BEGIN-FULL", scrollTop: 0 });
    t0 = Date.now();
    expect(await page.evaluate(() => 1 + 1)).toBe(2);
    const answered = Date.now() - t0;
    const stall = await page.evaluate(() => {
      const w = window as unknown as { __stall: { max: number; stop: boolean } };
      w.__stall.stop = true;
      return w.__stall.max;
    });

    // The page holds a few rows, never the text in one element.
    const drawn = await view.evaluate((v) => ({ elements: v.querySelectorAll("*").length, chars: v.textContent?.length ?? 0 }));
    const grown = peakGrowth();
    console.log(
      `full text read to its end and back: longest stall ${stall.toFixed(0)} ms, a call answered in ${answered} ms, ` +
        `${drawn.elements} elements with ${drawn.chars} characters drawn, renderer peak +${(grown / 1024).toFixed(0)} MiB`,
    );
    expect(drawn.elements).toBeLessThan(200);
    expect(drawn.chars).toBeLessThan(20_000);
    expect(stall).toBeLessThan(1_000);
    expect(grown).toBeLessThan(200 * 1024);
    await screenshot(page, "chat-full-text.png");
    await page.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => view.count()).toBe(0);
  }, 300_000);

  describe("backups", () => {
    const tool = { id: WS, workspaceId: WS, name: "Cube Grid", softwareType: "blender", code: "", createdAt: 1, version: 1 };
    const state = { activeWorkspaceId: WS, currentTool: tool, isEditingTool: true, showBackupHistory: true, selectedSoftware: "blender" };
    const v = (n: number, message: string) => ({ commitHash: "c" + n, message, timestamp: 1736089620 - n * 60, versionNumber: n });

    it("are enabled, created and restored", async () => {
      const { page, bridge } = await open(
        {
          check_git_initialized: false,
          init_git_repository: null,
          get_tool_versions: [v(1, "Tool created")],
          save_tool_version: "c0",
          rollback_to_version: null,
        },
        state,
      );
      const panel = page.getByTestId("backups-panel");
      await panel.getByRole("button", { name: "Enable Backups" }).click();
      await expect.poll(() => panel.getByTestId("backup-entry").count()).toBe(1);
      expect(await panel.getByTestId("backup-entry").textContent()).toContain("Latest");
      expect(await panel.getByTestId("backup-entry").textContent()).toContain("Tool created");
      expect(await panel.getByRole("button", { name: "All changes saved" }).isDisabled()).toBe(true);

      bridge.answer({ has_unsaved_changes: true, get_tool_versions: [v(0, "Taller cubes"), v(1, "Tool created")] });
      await page.evaluate(() => (window as unknown as ChatPageWindow).__chatStore.getState().checkUnsavedChanges((window as unknown as ChatPageWindow).__chatStore.getState().activeWorkspaceId!));
      await panel.getByRole("button", { name: "Create Backup" }).click();
      const create = page.getByRole("dialog", { name: "Create Backup" });
      await create.getByRole("button", { name: "Create backup" }).waitFor();
      expect(await create.getByRole("button", { name: "Create backup" }).isDisabled()).toBe(true);
      await create.getByPlaceholder("Describe what you changed or improved...").fill("  Taller cubes\nand more");
      await create.getByRole("button", { name: "Create backup" }).click();
      await expect.poll(() => bridge.callsOf("save_tool_version")).toEqual([{ workspaceId: WS, toolId: WS, message: "  Taller cubes\nand more" }]);
      await expect.poll(() => panel.getByTestId("backup-entry").count()).toBe(2);

      bridge.answer({ get_tool_versions: [v(1, "Tool created")] });
      await panel.getByTestId("backup-entry").nth(1).getByTitle("Restore this version").click();
      const restore = page.getByRole("dialog", { name: "Restore Backup" });
      expect(await restore.textContent()).toContain('Are you sure you want to restore "Tool created"?');
      await restore.getByRole("button", { name: "Restore" }).click();
      await expect.poll(() => bridge.callsOf("rollback_to_version")).toEqual([{ workspaceId: WS, commitHash: "c1" }]);
      await expect.poll(() => panel.getByTestId("backup-entry").count()).toBe(1);
      await screenshot(page, "chat-backups.png");
    });

    it("show their failures in the error dialog", async () => {
      const { page, bridge } = await open(
        {
          check_git_initialized: fail("Failed to load tool metadata: gone"),
          init_git_repository: fail("Git is not available on this system"),
        },
        state,
      );
      const panel = page.getByTestId("backups-panel");
      await panel.getByRole("button", { name: "Enable Backups" }).click();
      const error = page.getByRole("dialog", { name: "Error" });
      await expect.poll(() => error.getByTestId("error-text").textContent()).toBe("Git is not available on this system");
      await error.getByRole("button", { name: "OK" }).click();

      bridge.answer({ init_git_repository: null, get_tool_versions: [{ commitHash: "c1", message: "Tool created", timestamp: 1, versionNumber: 1 }], has_unsaved_changes: true, save_tool_version: fail(""), rollback_to_version: fail("Git is not initialized for this tool. Please initialize version control first.") });
      await panel.getByRole("button", { name: "Enable Backups" }).click();
      await page.evaluate(() => (window as unknown as ChatPageWindow).__chatStore.getState().checkUnsavedChanges((window as unknown as ChatPageWindow).__chatStore.getState().activeWorkspaceId!));
      await panel.getByRole("button", { name: "Create Backup" }).click();
      await page.getByPlaceholder("Describe what you changed or improved...").fill("Nothing");
      await page.getByRole("button", { name: "Create backup", exact: true }).click();
      // git says "nothing to commit" on its standard output, so the text is empty: the panel's own text stands in.
      await expect.poll(() => error.getByTestId("error-text").textContent()).toBe("Failed to save version. Please ensure the tool is saved and has changes.");
      await error.getByRole("button", { name: "OK" }).click();
      // The typed text was kept.
      await panel.getByRole("button", { name: "Create Backup" }).click();
      expect(await page.getByPlaceholder("Describe what you changed or improved...").inputValue()).toBe("Nothing");
      await page.getByRole("button", { name: "Cancel" }).click();

      await panel.getByTitle("Restore this version").click();
      await page.getByRole("dialog", { name: "Restore Backup" }).getByRole("button", { name: "Restore" }).click();
      await expect.poll(() => error.getByTestId("error-text").textContent()).toBe(
        "Failed to rollback: Git is not initialized for this tool. Please initialize version control first.",
      );
    });
  });
});
