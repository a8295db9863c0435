// The settings window's page, built, in chromium, against a scripted core.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Server } from "node:http";
import type { Page } from "playwright-core";
import { fail, sequence, type Script } from "../test-support/fakeBridge";
import { brew, local, loaderStatuses as statuses, settingsScript as script } from "../test-support/settingsScript";
import { canRun, launch, openPage, screenshot, serveDist, type Browser } from "../test-support/harness";

const skip = canRun();

describe.skipIf(skip)("settings window", () => {
  let served: { origin: string; server: Server; requests: string[] };
  let browser: Browser;
  beforeAll(async () => {
    served = await serveDist();
    browser = await launch("light");
  });
  afterAll(async () => {
    await browser?.close();
    served?.server.close();
  });

  const open = (s: Script) => openPage(browser, served.origin + "/settings.html", s);
  const heading = (page: Page, name: string) => page.getByRole("heading", { name, exact: true });
  const card = (page: Page, mode: string) => page.getByTestId(`mode-${mode}`);
  const row = (page: Page, host: string) => page.getByTestId(`loader-${host}`);

  it.each([
    ["no installation", [], false],
    ["one installation", [brew], false],
    ["two installations", [brew, local], true],
  ])("Tool Generation with %s", async (_, list, shown) => {
    const { page, bridge, problems } = await open(script({ list_claude_installations: list }));
    await heading(page, "About").waitFor();
    // The picker reads the list once more when it shows.
    await expect.poll(() => bridge.callsOf("list_claude_installations").length).toBe(shown ? 2 : 1);
    expect(await heading(page, "Tool Generation").count()).toBe(shown ? 1 : 0);
    if (shown) {
      const select = page.getByRole("combobox");
      await expect.poll(() => select.inputValue()).toBe(brew.path);
      expect(await select.locator("option").allTextContents()).toEqual([
        "Choose Claude installation",
        "/opt/homebrew/bin/claude (2.0.1) • homebrew",
        "/home/u/.local/bin/claude  • local-bin",
      ]);
      await select.selectOption(local.path);
      await expect.poll(() => bridge.callsOf("set_claude_binary_path")).toEqual([{ path: local.path }]);
      expect(await page.getByText("Path:").locator("..").textContent()).toBe(`Path: ${local.path}`);
      await screenshot(page, "settings-picker.png");
    }
    // The sections come in their fixed order.
    expect(await page.locator("h2").allTextContents()).toEqual(
      [...(shown ? ["Tool Generation"] : []), "Mode Selection", "Loaders", "Analytics", "About"],
    );
    expect(problems).toEqual([]);
    await page.close();
  });

  it("switches the mode and tells every window; a refused switch comes back with its error", async () => {
    const { page, bridge } = await open(script());
    await expect.poll(() => card(page, "managed").getByRole("radio").isChecked()).toBe(true);
    expect(await card(page, "managed").getByText("Current").count()).toBe(1);

    await card(page, "byok").click();
    await expect.poll(() => bridge.callsOf("set_claude_mode_command")).toEqual([{ mode: "byok" }]);
    await page.getByText("Setup Required").waitFor();
    await expect.poll(() => page.getByText("Saving...").count()).toBe(0);
    expect(bridge.emitted).toContainEqual({ event: "claude:mode-changed", payload: "byok" });
    expect(await card(page, "byok").getByRole("radio").isChecked()).toBe(true);
    expect(await card(page, "byok").getByText("Current").count()).toBe(1);
    await screenshot(page, "settings-byok.png");

    await page.getByRole("button", { name: "View Setup Instructions →" }).click();
    await expect.poll(() => bridge.callsOf("plugin:opener|open_url").length).toBe(1);
    expect(bridge.callsOf("plugin:opener|open_url")[0].url).toMatch(/^https:\/\//);

    bridge.answer({ set_claude_mode_command: fail("Failed to save Claude mode: read-only file system") });
    await card(page, "managed").click();
    await page.getByRole("alert").getByText("Failed to update Claude mode").waitFor();
    await expect.poll(() => card(page, "byok").getByRole("radio").isChecked()).toBe(true);
    expect(await page.getByText("Setup Required").count()).toBe(1);
    expect(bridge.emitted.filter((e) => e.event === "claude:mode-changed")).toHaveLength(1);
    await screenshot(page, "settings-mode-refused.png");
    await page.close();
  });

  it("shows the loader table for every status and installs through it", async () => {
    const { page, bridge, problems } = await open(
      script({
        get_loader_status: sequence<"get_loader_status">(
          statuses({ blender: "up_to_date", sketchup: "needs_update", rhino: "partial", revit: "not_installed" }),
          statuses({ blender: "up_to_date", sketchup: "up_to_date", rhino: "partial", revit: "not_installed" }),
        ),
        install_loader: null,
      }),
    );
    await expect.poll(() => row(page, "blender").getByTestId("loader-status").textContent()).toBe("✓ Installed");
    const table = async () =>
      Promise.all(
        ["blender", "sketchup", "rhino", "revit"].map(async (h) => [
          await row(page, h).getByTestId("loader-status").textContent(),
          (await row(page, h).getByRole("button").allTextContents()).join(),
        ]),
      );
    expect(await table()).toEqual([
      ["✓ Installed", "Uninstall"],
      ["Update available", "Update"],
      ["Partially installed", "Install"],
      ["Not installed", "Install"],
    ]);
    expect(await row(page, "sketchup").getByRole("img", { name: "SketchUp" }).evaluate((i: HTMLImageElement) => i.naturalWidth)).toBeGreaterThan(0);
    await screenshot(page, "settings-loaders.png");

    await row(page, "sketchup").getByRole("button", { name: "Update" }).click();
    await expect.poll(() => row(page, "sketchup").getByTestId("loader-status").textContent()).toBe("✓ Installed");
    expect(bridge.callsOf("install_loader")).toEqual([{ software: "sketchup", version: null }]);
    expect(bridge.emitted).toContainEqual({ event: "loader:status-changed", payload: null });
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ["not detected", statuses({}), "Not detected", ""],
    ["unreadable", fail("scan failed"), "—", "Install"],
  ])("a host %s", async (_, answer, text, button) => {
    const { page } = await open(script({ get_loader_status: answer }));
    await expect.poll(() => row(page, "revit").getByTestId("loader-status").textContent(), { timeout: 10_000 }).toBe(text);
    expect((await row(page, "revit").getByRole("button").allTextContents()).join()).toBe(button);
    await page.close();
  });

  it("update found → Update → progress → Restart", async () => {
    let finish!: () => void;
    const installing = new Promise<null>((ok) => (finish = () => ok(null)));
    const { page, bridge, problems } = await open(
      script({
        check_for_updates: "0.4.0",
        download_and_install_update: () => installing,
        restart_app: null,
      }),
    );
    expect(await page.getByTitle("Download and install update").count()).toBe(0);
    await page.getByTitle("Check for updates").click();
    await page.getByText("v0.4.0 available").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("lastUpdateCheck"))).toMatch(/^\d{4}-\d\d-\d\dT.*Z$/);

    await page.getByTitle("Download and install update").click();
    const updating = page.getByRole("button", { name: "Updating..." });
    await updating.waitFor();
    expect(await updating.isDisabled()).toBe(true);
    expect(await page.getByTitle("Check for updates").isDisabled()).toBe(true);
    await screenshot(page, "settings-updating.png");

    finish();
    await page.getByTitle("Restart to apply update").click();
    await expect.poll(() => bridge.callsOf("restart_app").length).toBe(1);
    expect(await page.getByRole("button", { name: "Restart" }).count()).toBe(1);
    await screenshot(page, "settings-restart.png");
    expect(problems).toEqual([]);
    await page.close();
  });

  it('"No update available" when the core finds none to install', async () => {
    const { page } = await open(
      script({ check_for_updates: "0.4.0", download_and_install_update: fail("No update available") }),
    );
    await page.getByTitle("Check for updates").click();
    await page.getByTitle("Download and install update").click();
    expect(await page.getByRole("alert").textContent()).toBe("No update available");
    // The button offers the installation again.
    expect(await page.getByTitle("Download and install update").isEnabled()).toBe(true);
    await page.close();
  });

  it("a check that finds nothing shows nothing and still counts as a check", async () => {
    const { page, bridge } = await open(script({ check_for_updates: null }));
    await page.getByTitle("Check for updates").click();
    await expect.poll(() => bridge.callsOf("check_for_updates").length).toBe(1);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("lastUpdateCheck"))).not.toBeNull();
    expect(await page.getByText(/available$/).count()).toBe(0);
    expect(await page.getByRole("alert").count()).toBe(0);
    await page.close();
  });
});
