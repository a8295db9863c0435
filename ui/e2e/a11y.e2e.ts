// Every screen and dialog of the main and the settings window, in the light
// and the dark theme, at 1,280×800 and at 900×600: the accessibility engine
// (axe-core) finds no violation, and the measurements of what it cannot see
// (placeholders, field edges, focus indicators, words running past the
// window) meet their figures. Counts per screen are kept beside the
// screenshots, under build/ui-artifacts/a11y/.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { artifactsDir, canRun, launch, openPage, scrollAtRest, serveDist, type Browser } from "../test-support/harness";
import { axeViolations, failing, type AxeViolation } from "../test-support/axe";
import { contrastFailures } from "../test-support/contrast";
import { credentialsScript, type Script } from "../test-support/fakeBridge";
import { start, tool, loaders } from "../test-support/mainScript";
import { walkSettings } from "../test-support/settingsWalk";
import { walkFirstRunDialogs } from "../test-support/firstRunWalk";
import { loadRun, type RecordedEvent } from "../test-support/fakeChat";
import { startLibraryStandin, type LibraryStandin } from "../test-support/library-standin/server.mjs";

const skip = canRun();
const ID = (n: number) => `00000000-0000-4000-8000-00000000000${n}`;
const WS = "0b6a3c52-1f7e-4d2a-9b8c-5e4f3a2b1c0d";
const TOOLS = [
  tool(ID(1), "Stair Builder", { softwareType: "sketchup", createdAt: Date.UTC(2026, 0, 3), description: "Makes railings", version: 2 }),
  tool(ID(2), "Array Maker", { softwareType: "blender", createdAt: Date.UTC(2026, 0, 5), enabled: false }),
];
// A long tool name beside the chat's logo, and a request holding a path
// with no place to break.
const LONG_NAME = "Parametric Staircase And Balustrade Generator For Residential Projects";
const LONG_WORD = "/home/designer/projects/" + "very_long_folder_name_".repeat(8) + "tool.py";
const VERSIONS = [
  { commitHash: "c2", message: "Bigger cubes", timestamp: 1767225600, versionNumber: 1 },
  { commitHash: "c1", message: "Tool created", timestamp: 1767139200, versionNumber: 2 },
];

type Scheme = "light" | "dark";
const VARIANTS: [Scheme, number, number][] = [
  ["light", 1280, 800],
  ["dark", 1280, 800],
  ["light", 900, 600],
  ["dark", 900, 600],
];

const settle = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));

describe.skipIf(skip).each(VARIANTS)("accessibility of every screen, %s theme at %ix%i", (scheme, width, height) => {
  const variant = `${scheme}-${width}x${height}`;
  let served: { origin: string; server: Server };
  let browser: Browser;
  let standin: LibraryStandin;
  const counts: { screen: string; violations: AxeViolation[] }[] = [];
  const failures: string[] = [];

  beforeAll(async () => {
    served = await serveDist();
    browser = await launch(scheme);
    standin = await startLibraryStandin();
  });
  afterAll(async () => {
    const dir = join(artifactsDir, "a11y");
    mkdirSync(dir, { recursive: true });
    const lines = counts.map(({ screen, violations }) => {
      const by = (impact: string) => violations.filter((v) => v.impact === impact).length;
      return `${screen}\tcritical ${by("critical")}\tserious ${by("serious")}\tmoderate ${by("moderate")}\tminor ${by("minor")}\t${violations.map((v) => `${v.id}(${v.impact}) ${v.nodes.slice(0, 3).join(" | ")}`).join("; ")}`;
    });
    writeFileSync(join(dir, `counts-${variant}.txt`), lines.join("\n") + "\n");
    await browser?.close();
    await standin?.close();
    served?.server.close();
  });

  // The engine's violations and the measured failures of the screen as shown.
  const check = async (page: Page, screen: string) => {
    await settle(page);
    const violations = await axeViolations(page);
    counts.push({ screen, violations });
    for (const v of violations.filter(failing)) failures.push(`${screen}: ${v.id} (${v.impact}) at ${v.nodes.join(" | ")}`);
    failures.push(...(await contrastFailures(page, `a11y/${variant}-${screen}`)));
  };
  // A behaviour the engine cannot see, checked on the screen as it is.
  const holds = (ok: boolean, what: string) => {
    if (!ok) failures.push(what);
  };
  const focusedLabel = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.getAttribute("placeholder") ?? document.activeElement?.tagName ?? "");
  const open = async (url: string, script: Script) => {
    const opened = await openPage(browser, served.origin + url, script);
    await opened.page.setViewportSize({ width, height });
    return opened;
  };
  const main = (script: Script) => open("/index.html", script);

  it("signed out, the first run and the install overlay", async () => {
    const signedOut = await main(start({ signedIn: false }).script);
    await signedOut.page.getByRole("button", { name: "Log In / Sign Up" }).waitFor();
    await check(signedOut.page, "sign-in");
    await signedOut.page.close();

    await walkFirstRunDialogs(main, check);

    let finish!: () => void;
    const installing = await main(start({ more: { check_claude_installed: false, install_claude_code: () => new Promise((r) => (finish = () => r("done"))) } }).script);
    await installing.page.getByRole("heading", { name: "Installing Dependencies" }).waitFor();
    await check(installing.page, "installing");
    finish();
    await installing.page.getByRole("heading", { name: "Installation Failed" }).waitFor();
    await check(installing.page, "install-failed");
    await installing.page.close();
  });

  it("My Tools, its menus and dialogs", async () => {
    const empty = await main(start().script);
    await empty.page.getByText("No tools found").waitFor();
    await check(empty.page, "my-tools-empty");
    await empty.page.close();

    const { page } = await main(start({ tools: TOOLS, more: { check_git_initialized: true, get_loader_status: loaders("needs_update") } }).script);
    await page.getByText("Stair Builder").waitFor();
    await page.getByText("v2").waitFor();
    await check(page, "my-tools-grid");
    await page.getByRole("button", { name: "List view" }).click();
    await check(page, "my-tools-list");
    await page.getByRole("button", { name: "Grid view" }).click();
    await page.getByRole("button", { name: "Tool actions" }).first().click();
    await page.getByRole("button", { name: "Delete" }).first().waitFor();
    await check(page, "tool-actions");
    // Shut again before the keyboard part, and seen shut: a second click on a
    // busy machine could still be on its way when the Tab presses began.
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Delete" }).first().waitFor({ state: "hidden" });
    // From the keyboard: Tab onto the first ⋮ leaves its menu shut.
    await page.getByRole("searchbox").focus();
    for (let i = 0; i < 12 && (await focusedLabel(page)) !== "Tool actions"; i++) await page.keyboard.press("Tab");
    await settle(page);
    holds((await focusedLabel(page)) === "Tool actions", "Tab never reached the first tool's ⋮");
    holds(!(await page.getByRole("button", { name: "Delete" }).first().isVisible()), "tabbing onto ⋮ opened its menu");
    await page.keyboard.press("ArrowDown");
    await page.getByRole("button", { name: "Edit Tool" }).first().waitFor();
    await settle(page);
    await check(page, "tool-actions-focused");
    await page.keyboard.press("ArrowUp");
    await settle(page);
    holds((await page.evaluate(() => document.activeElement?.textContent?.trim())) === "Delete", "the up arrow did not reach the menu's last entry");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Delete Tool" }).waitFor();
    await check(page, "delete-tool");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Delete Tool" }).waitFor({ state: "detached" });
    await settle(page);
    holds((await focusedLabel(page)) === "Tool actions", `after Escape on the delete dialog the focus is on ${await focusedLabel(page)}, not on ⋮`);
    await page.getByRole("button", { name: /User menu|Ada/ }).click();
    await page.getByRole("menu").waitFor();
    await check(page, "user-menu");
    await page.keyboard.press("Escape");
    await page.getByRole("searchbox").focus();
    await check(page, "search-focused");
    await page.close();
  });

  it("the builder chat, its panel and dialogs", async () => {
    const script = start({
      tools: [tool(WS, LONG_NAME, { description: "Stairs", version: 2 })],
      more: {
        get_loader_status: loaders("not_installed"),
        check_claude_authenticated: true,
        create_tool_workspace: { id: WS, name: "New Blender Tool", software_type: "blender", version: 0, description: null, is_enabled: true, created_at: "", updated_at: "" },
        get_workspace_path: "/tools/" + WS,
        execute_claude_code: null,
        execute_claude_planning: null,
        continue_claude_code: null,
        continue_claude_planning: null,
        read_workspace_tool: { code: "import bpy\n", name: LONG_NAME, description: "Stairs", filename: "tool.py" },
        save_tool: "/tools/" + WS + "/tool.py",
        has_unsaved_changes: true,
        check_git_initialized: false,
        get_tool_versions: VERSIONS,
        init_git_repository: () => {
          throw "Git is not available on this system";
        },
      },
    }).script;
    const { page, bridge } = await main(script);
    const replay = async (events: RecordedEvent[]) => {
      for (const e of events) bridge.deliver(e.event, e.payload);
      await settle(page);
    };
    await page.getByRole("tab", { name: "Generate" }).click();
    await page.getByTestId("software-picker").waitFor();
    await check(page, "software-picker");
    await page.getByRole("button", { name: "Blender" }).click();
    await page.getByTestId("chat-input").waitFor();
    await page.getByTestId("loader-banner").waitFor();
    await check(page, "chat-empty");

    await page.getByTestId("chat-input").fill("Copy the file " + LONG_WORD);
    await page.getByRole("button", { name: "Send" }).click();
    const run = loadRun("build_run");
    await replay(run.slice(0, 14));
    await page.getByTestId("todo-list").waitFor();
    await check(page, "chat-running");
    await replay(run.slice(14));
    await page.getByText("saved successfully").first().waitFor();
    await check(page, "chat-saved");
    // The messages scroll from the keyboard: Home shows the first, End the last.
    const area = page.getByTestId("message-area");
    const scrolled = () => area.evaluate((e) => ({ top: e.scrollTop, max: e.scrollHeight - e.clientHeight }));
    await area.focus();
    await page.keyboard.press("Home");
    await scrollAtRest(area);
    const home = await scrolled();
    holds(home.max <= 0 || home.top === 0, `Home left the message list at ${home.top} of ${home.max}`);
    await page.keyboard.press("End");
    await scrollAtRest(area);
    const end = await scrolled();
    holds(end.max <= 0 || end.top >= end.max - 1, `End left the message list at ${end.top} of ${end.max}`);
    holds((await area.evaluate((e) => e.tabIndex)) >= 0, "the message list is not a stop of Tab");

    // Plan mode: the agent's questions, its choices and a plan.
    await page.getByLabel("Plan Mode").check();
    await page.getByTestId("chat-input").fill("Plan it");
    await page.getByRole("button", { name: "Send" }).click();
    await replay(loadRun("plan_questions"));
    await page.getByTestId("question-form").waitFor();
    await check(page, "chat-questions");
    await page.getByTestId("chat-input").fill("Plan more");
    await page.getByRole("button", { name: "Send" }).click();
    await replay(loadRun("plan_choices"));
    await page.getByTestId("choice-chips").waitFor();
    await check(page, "chat-choices");
    await page.getByTestId("chat-input").fill("Plan again");
    await page.getByRole("button", { name: "Send" }).click();
    await replay(loadRun("plan_run"));
    await page.getByTestId("plan-card").waitFor();
    await page.getByTestId("plan-card").scrollIntoViewIfNeeded();
    await check(page, "chat-plan");
    await page.close();

    // A saved tool opened from My Tools: its long name, the edit dialog and the backups.
    const edit = await main({ ...script, check_git_initialized: true });
    await edit.page.getByText(LONG_NAME).waitFor();
    await edit.page.getByRole("button", { name: "Tool actions" }).first().click();
    await edit.page.getByRole("button", { name: "Edit Tool" }).click();
    await edit.page.getByTestId("chat-title").waitFor();
    await check(edit.page, "chat-editing");
    const tile = await edit.page.locator("header").filter({ has: edit.page.getByTestId("chat-title") }).locator("div").first().boundingBox();
    holds(!!tile && tile.width >= 31.5, `the chat's logo tile is ${tile?.width} px wide beside a long name`);
    await edit.page.getByTitle("Edit tool name and description").click();
    await edit.page.getByRole("dialog", { name: "Edit Tool" }).waitFor();
    await check(edit.page, "edit-tool");
    await edit.page.getByRole("button", { name: "Cancel" }).click();
    await edit.page.getByTitle("Show Backup History").click();
    await edit.page.getByTestId("backup-entry").first().waitFor();
    await check(edit.page, "backups-on");
    await edit.page.getByRole("button", { name: "Create Backup" }).click();
    await edit.page.getByRole("dialog", { name: "Create Backup" }).waitFor();
    await check(edit.page, "backup-create");
    await edit.page.getByRole("button", { name: "Cancel" }).click();
    await edit.page.getByTitle("Restore this version").nth(1).click();
    await edit.page.getByRole("dialog", { name: "Restore Backup" }).waitFor();
    await check(edit.page, "backup-restore");
    await edit.page.getByRole("button", { name: "Cancel" }).click();
    await edit.page.close();

    const off = await main({ ...script, check_git_initialized: (a: { toolId: string }) => a.toolId !== WS });
    await off.page.getByText(LONG_NAME).waitFor();
    await off.page.getByRole("button", { name: "Tool actions" }).first().click();
    await off.page.getByRole("button", { name: "Edit Tool" }).click();
    await off.page.getByTitle("Show Backup History").click();
    await off.page.getByText("Enable Version Backups").waitFor();
    await check(off.page, "backups-off");
    await off.page.getByRole("button", { name: "Enable Backups" }).click();
    await off.page.getByRole("dialog", { name: "Error" }).waitFor();
    await check(off.page, "backup-error");
    await off.page.close();
  });

  it("the library, its dialogs", async () => {
    standin.tools.length = 0;
    standin.addTool({ name: "Wall Generator", description: "Builds walls", tier: "private", organizationId: "org-1", organizationName: "Acme", imageS3Keys: [] });
    standin.addTool({ name: "Roof Maker", description: "Builds roofs", tier: "public" });
    const token = standin.makeToken({ "custom:isSuperAdmin": "true", "custom:organizationId": "org-1", "custom:organizationName": "Acme" });
    const tokens = { access_token: "acc", refresh_token: "ref", id_token: token, expires_in: 3600 };
    const { page } = await main(
      start({ tools: TOOLS, more: { ...credentialsScript(JSON.stringify(tokens)).script, get_api_base_url: standin.url } }).script,
    );
    await page.getByRole("tab", { name: "Library" }).click();
    await page.locator('[data-claims="read"]').waitFor();
    await page.getByTestId("library-card").first().waitFor();
    await check(page, "library");
    await page.getByRole("button", { name: "View" }).first().click();
    await page.getByRole("dialog").waitFor();
    await check(page, "library-details");
    await page.getByRole("dialog").getByRole("button", { name: "Close" }).last().click();
    await page.getByRole("button", { name: "Upload Tool" }).click();
    const upload = page.getByRole("dialog", { name: "Upload tool" });
    await upload.waitFor();
    await check(page, "library-upload");
    await upload.locator("select").first().selectOption(ID(1));
    await upload.getByRole("button", { name: "Upload Tool" }).click();
    await upload.getByText("Version is required").waitFor();
    await settle(page);
    // The first field at fault is in view and holds the focus.
    const version = upload.getByPlaceholder("e.g., 1.0.0");
    holds(await version.evaluate((e) => e === document.activeElement), `a failed check left the focus on ${await focusedLabel(page)}`);
    const inView = await version.evaluate((e) => {
      const r = e.getBoundingClientRect();
      const box = e.closest(".overflow-y-auto")?.getBoundingClientRect() ?? { top: 0, bottom: innerHeight };
      return r.top >= box.top && r.bottom <= box.bottom;
    });
    holds(inView, "a failed check left the version field out of view");
    await check(page, "library-upload-invalid");
    await upload.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Edit" }).first().click();
    await page.getByRole("dialog", { name: /Edit/ }).waitFor();
    await check(page, "library-edit");
    await page.getByRole("dialog", { name: /Edit/ }).getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Delete" }).first().click();
    await page.getByRole("dialog", { name: /Delete/ }).waitFor();
    await check(page, "library-delete");
    await page.close();
  });

  it("the settings window", () => walkSettings(async (script) => (await open("/settings.html", script)).page, check));

  it("has no violation and meets every measured figure", () => {
    expect(failures).toEqual([]);
  });
});
