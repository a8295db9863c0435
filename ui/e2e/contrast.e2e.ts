// Every screen of the main and settings windows in the light and the dark
// theme, measured on its screenshot: text at 4.5:1 (large text 3:1), status
// dots and pressed toggles at 3:1, and no colour glyph drawn as an empty box.
import type { Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { walkSettings } from "../test-support/settingsWalk";
import { walkFirstRunDialogs } from "../test-support/firstRunWalk";
import { start, tool } from "../test-support/mainScript";
import { canRun, launch, openPage, serveDist, type Browser } from "../test-support/harness";
import { contrastFailures } from "../test-support/contrast";
import type { Script } from "../test-support/fakeBridge";

const skip = canRun();
const ID = (n: number) => `00000000-0000-4000-8000-00000000000${n}`;
const TOOLS = [
  tool(ID(1), "Stair Builder", { softwareType: "sketchup", createdAt: Date.UTC(2026, 0, 3), description: "Makes railings", version: 2 }),
  tool(ID(2), "Array Maker", { softwareType: "blender", createdAt: Date.UTC(2026, 0, 5), enabled: false }),
];

describe.skipIf(skip).each(["light", "dark"] as const)("contrast of every screen, %s theme", (scheme) => {
  let served: { origin: string; server: Server };
  let browser: Browser;
  const failures: string[] = [];
  beforeAll(async () => {
    served = await serveDist();
    browser = await launch(scheme);
  });
  afterAll(async () => {
    await browser?.close();
    served?.server.close();
  });
  const check = async (page: Page, name: string) => failures.push(...(await contrastFailures(page, `${scheme}-${name}`)));
  const main = (script: Script) => openPage(browser, served.origin + "/index.html", script);

  it("main window", async () => {
    const ws = "0b6a3c52-1f7e-4d2a-9b8c-5e4f3a2b1c0d";
    const { page } = await main(
      start({
        tools: TOOLS,
        more: {
          check_git_initialized: true,
          check_claude_authenticated: true,
          create_tool_workspace: { id: ws, name: "New Blender Tool", software_type: "blender", version: 0, description: null, is_enabled: true, created_at: "", updated_at: "" },
          get_workspace_path: "/tools/" + ws,
          has_unsaved_changes: false,
          get_tool_versions: [],
        },
      }).script,
    );
    await page.getByText("Stair Builder").waitFor();
    await page.getByText("v2").waitFor();
    await check(page, "my-tools-grid");
    await page.getByRole("button", { name: "List view" }).click();
    await check(page, "my-tools-list");
    await page.getByRole("button", { name: "Tool actions" }).first().click();
    await page.getByRole("button", { name: "Delete" }).first().waitFor();
    await check(page, "tool-actions");
    await page.getByRole("button", { name: "Delete" }).first().click();
    await page.getByRole("dialog", { name: "Delete Tool" }).waitFor();
    await check(page, "delete-tool");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "User menu" }).click();
    await page.getByRole("menu").waitFor();
    await check(page, "user-menu");
    await page.keyboard.press("Escape");
    await page.getByRole("tab", { name: "Generate" }).click();
    await page.getByTestId("software-picker").waitFor();
    await check(page, "software-picker");
    await page.getByRole("button", { name: "Blender" }).click();
    await page.getByTestId("chat-input").waitFor();
    await check(page, "chat-empty");
    await page.close();
  });

  it("first-run dialogs and the install overlay", async () => {
    await walkFirstRunDialogs(main, check);
    const failed = await main(start({ more: { check_claude_installed: false, install_claude_code: "done" } }).script);
    await failed.page.getByRole("heading", { name: "Installation Failed" }).waitFor();
    await check(failed.page, "install-failed");
    await failed.page.close();
    const signedOut = await main(start({ signedIn: false }).script);
    await signedOut.page.getByRole("button", { name: "Log In / Sign Up" }).waitFor();
    await check(signedOut.page, "sign-in");
    await signedOut.page.close();
  });

  it("settings window", () =>
    walkSettings(async (script) => (await openPage(browser, served.origin + "/settings.html", script)).page, check, { scrollToSetup: true }));

  it("meets the contrast figures on every screen", () => {
    expect(failures).toEqual([]);
  });
});
