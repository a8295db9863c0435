// Dialogs and menus by keyboard, as native ones answer it: the focus moves
// into a dialog when it opens, Tab and Shift+Tab stay inside, Escape does
// what the backdrop does (nothing where no one may close the dialog), and
// the focus returns to where it was. Menus close on Escape.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { start, tool } from "../../test-support/mainScript";
import { openMain, startServing, stopServing } from "../../test-support/harness";

beforeAll(startServing);
afterAll(stopServing);

const ID = "00000000-0000-4000-8000-000000000001";

// Whether the focused element lies inside the dialog.
const focusInside = (dialog: Locator) => dialog.evaluate((d) => d.contains(document.activeElement));
const focusedLabel = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el?.getAttribute("aria-label") || el?.getAttribute("placeholder") || el?.textContent?.trim() || el?.tagName || "";
  });

// Presses Tab (and then Shift+Tab) more often than the dialog has controls;
// the focus never leaves it.
async function expectTabStaysInside(page: Page, dialog: Locator, presses = 8) {
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < presses; i++) {
      await page.keyboard.press(key);
      expect(await focusInside(dialog), `${key} #${i + 1} reached ${await focusedLabel(page)}`).toBe(true);
    }
  }
}

describe("dialogs by keyboard", () => {
  it("a confirmation: focus in, Tab inside, Escape cancels like the backdrop, focus back on the menu button", async () => {
    const s = start({ tools: [tool(ID, "Stair Builder")], more: { delete_tool_metadata: null } });
    const m = await openMain(s.script);
    const { page } = m;
    const trigger = page.getByRole("button", { name: "Tool actions" });
    await trigger.focus();
    const remove = page.getByRole("button", { name: "Delete" });
    // The focus alone (a Tab onto it) leaves the menu shut; Enter opens it.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    expect(await remove.isVisible()).toBe(false);
    await page.keyboard.press("Enter");
    await expect.poll(() => remove.isVisible()).toBe(true);
    await remove.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Delete Tool" });
    await dialog.waitFor();
    expect(await dialog.getAttribute("aria-modal")).toBe("true");
    expect(await focusedLabel(page)).toBe("Cancel");
    await expectTabStaysInside(page, dialog);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(m.bridge.callsOf("delete_tool_metadata")).toEqual([]);
    // Back on the menu's button, with the menu closed.
    expect(await focusedLabel(page)).toBe("Tool actions");
    expect(await remove.isVisible()).toBe(false);
    // Enter opens the menu again; Escape closes it and keeps the focus on its button.
    await page.keyboard.press("Enter");
    await expect.poll(() => remove.isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => remove.isVisible()).toBe(false);
    expect(await focusedLabel(page)).toBe("Tool actions");
    await m.close();
  });

  it("the consent prompt: focus in, Tab inside, Enter never reaches the view beneath, Escape closes nothing", async () => {
    const s = start({
      more: { is_first_run: true, get_analytics_state: "unset", set_claude_mode_command: null, set_analytics_consent: null },
    });
    const m = await openMain(s.script);
    const { page } = m;
    const dialog = page.getByRole("dialog", { name: "Help Improve Corvanta" });
    await dialog.waitFor();
    expect(await dialog.getAttribute("aria-modal")).toBe("true");
    await expect.poll(() => focusedLabel(page)).toBe("No Thanks");
    await expectTabStaysInside(page, dialog);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    expect(await dialog.isVisible()).toBe(true);
    expect(m.bridge.callsOf("set_analytics_consent")).toEqual([]);
    // Enter answers the prompt's own focused button, never a tab behind it.
    expect(await focusedLabel(page)).toBe("No Thanks");
    await page.keyboard.press("Enter");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(m.bridge.callsOf("set_analytics_consent")).toEqual([{ enabled: false }]);
    expect(await page.getByRole("heading", { name: "My Tools" }).isVisible()).toBe(true);
    await m.close();
  });

  it("the profile over the consent prompt keeps the keyboard; Escape closes neither", async () => {
    const s = start({
      user: { id: "u", email: "ada@example.test", name: null },
      more: { is_first_run: true, get_analytics_state: "unset", set_claude_mode_command: null },
    });
    const m = await openMain(s.script);
    const { page } = m;
    const profile = page.getByRole("dialog", { name: "Complete Your Profile" });
    const consent = page.getByRole("dialog", { name: "Help Improve Corvanta" });
    await profile.waitFor();
    await consent.waitFor();
    await expect.poll(() => focusedLabel(page)).toBe("Enter your first name");
    await expectTabStaysInside(page, profile);
    await page.keyboard.press("Escape");
    expect(await profile.isVisible()).toBe(true);
    expect(await consent.isVisible()).toBe(true);
    await m.close();
  });

  it("the install overlay holds the focus and no key closes it", async () => {
    let release!: () => void;
    const s = start({
      more: { check_claude_installed: false, install_claude_code: () => new Promise((r) => (release = () => r("ok"))) },
    });
    const m = await openMain(s.script);
    const { page } = m;
    const overlay = page.getByRole("dialog", { name: "Installing Dependencies" });
    await overlay.waitFor();
    expect(await overlay.getAttribute("aria-modal")).toBe("true");
    await expect.poll(() => focusInside(overlay)).toBe(true);
    await expectTabStaysInside(page, overlay, 3);
    await page.keyboard.press("Escape");
    expect(await overlay.isVisible()).toBe(true);
    release();
    await m.close();
  });

  it("the chat's Edit Tool dialog: its first field takes the focus, Escape cancels, the focus returns", async () => {
    const t = tool(ID, "Stair Builder", { description: "Makes stairs" });
    const s = start({ tools: [t], more: {} });
    const m = await openMain(s.script);
    const { page } = m;
    await page.getByRole("button", { name: "Tool actions" }).click();
    await page.getByRole("button", { name: "Edit Tool" }).click();
    const opener = page.getByTitle("Edit tool name and description");
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Edit Tool" });
    await dialog.waitFor();
    expect(await focusedLabel(page)).toBe("Enter tool name");
    await expectTabStaysInside(page, dialog);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(m.bridge.callsOf("update_tool_metadata")).toEqual([]);
    expect(await opener.evaluate((b) => b === document.activeElement)).toBe(true);
    await m.close();
  });
});

describe("the user menu by keyboard", () => {
  it("Escape closes it and leaves the focus on its button", async () => {
    const m = await openMain(start().script);
    const { page } = m;
    const button = page.getByRole("button", { name: "User menu" });
    await button.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu");
    await menu.waitFor();
    expect(await button.getAttribute("aria-expanded")).toBe("true");
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count()).toBe(0);
    expect(await button.evaluate((b) => b === document.activeElement)).toBe(true);
    await m.close();
  });
});
