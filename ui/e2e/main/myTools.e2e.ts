import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { GeneratedTool } from "../../shared/commands";
import { fail, type Script } from "../../test-support/fakeBridge";
import { start, tool } from "../../test-support/mainScript";
import { openMain, startServing, stopServing, type MainPage } from "../../test-support/harness";

beforeAll(startServing);
afterAll(stopServing);

const ID = (n: number) => `00000000-0000-4000-8000-00000000000${n}`;
const TOOLS: GeneratedTool[] = [
  tool(ID(1), "Stair Builder", { softwareType: "sketchup", createdAt: Date.UTC(2026, 0, 3), description: "Makes railings" }),
  tool(ID(2), "array maker", { softwareType: "blender", createdAt: Date.UTC(2026, 0, 5), enabled: false }),
  tool(ID(3), "Column Grid", { softwareType: "revit", createdAt: Date.UTC(2026, 0, 1), version: 3 }),
  tool(ID(4), "Bevel All", { softwareType: "sketchup", createdAt: Date.UTC(2026, 0, 4), enabled: null }),
];

const names = (m: MainPage) => m.page.locator('[data-testid="tool-card"] h2').allTextContents();

async function openTools(tools = TOOLS, more: Script = {}) {
  const s = start({ tools, more: { check_git_initialized: ({ toolId }) => toolId === ID(3) || toolId === ID(9), ...more } });
  const m = await openMain(s.script);
  await m.page.getByRole("heading", { name: "My Tools" }).waitFor();
  await expect.poll(() => names(m)).toHaveLength(tools.length);
  return { s, m };
}

const card = (m: MainPage, n: number) => m.page.locator(`[data-tool-id="${ID(n)}"]`);

describe("My Tools", () => {
  it("searches, filters and sorts", async () => {
    const { m } = await openTools();
    expect(await names(m)).toEqual(["array maker", "Bevel All", "Stair Builder", "Column Grid"]);
    const sort = m.page.getByLabel("Sort");
    const table: [string, string[]][] = [
      ["date-oldest", ["Column Grid", "Stair Builder", "Bevel All", "array maker"]],
      ["name-asc", ["array maker", "Bevel All", "Column Grid", "Stair Builder"]],
      ["name-desc", ["Stair Builder", "Column Grid", "Bevel All", "array maker"]],
      ["type", ["array maker", "Column Grid", "Stair Builder", "Bevel All"]],
      ["status", ["Stair Builder", "Column Grid", "Bevel All", "array maker"]],
    ];
    for (const [key, want] of table) {
      await sort.selectOption(key);
      expect(await names(m), key).toEqual(want);
    }
    await sort.selectOption("date-newest");
    await m.page.getByPlaceholder("Search tools...").fill("RAILINGS");
    expect(await names(m)).toEqual(["Stair Builder"]);
    await m.page.getByPlaceholder("Search tools...").fill("");
    await m.page.getByLabel("Software").selectOption("sketchup");
    expect(await names(m)).toEqual(["Bevel All", "Stair Builder"]);
    await m.page.getByPlaceholder("Search tools...").fill("nothing like it");
    expect(await m.page.getByText("No tools found").isVisible()).toBe(true);
    expect(await m.page.getByText("Try adjusting your filters or generate a new tool").isVisible()).toBe(true);
    await m.close();
  });

  it("shows host names, backups and descriptions in cards and rows", async () => {
    const { m } = await openTools();
    await expect.poll(() => card(m, 3).getByText("v3").isVisible()).toBe(true);
    expect(await card(m, 1).getByText("v0").count()).toBe(0);
    expect(await card(m, 1).getByText("SketchUp", { exact: true }).isVisible()).toBe(true);
    expect(await card(m, 2).getByText("No description available").isVisible()).toBe(true);
    expect(await card(m, 2).getByRole("button", { name: "Inactive" }).isVisible()).toBe(true);
    expect(await card(m, 4).getByRole("button", { name: "Active" }).isVisible()).toBe(true);
    await m.page.getByRole("button", { name: "List view" }).click();
    expect(await m.page.getByTestId("tool-row").count()).toBe(4);
    expect(await card(m, 1).getByText("sketchup", { exact: true }).isVisible()).toBe(true);
    await m.close();
  });

  it("an enable toggle that cannot be stored is disabled meanwhile and then shows the stored state", async () => {
    let finish!: () => void;
    const held = new Promise<void>((r) => (finish = r));
    const { s, m } = await openTools();
    // The other window switched the tool off since the list was read.
    s.store.toolStates = { [ID(4)]: { isEnabled: false } };
    m.bridge.answer({
      "plugin:store|update": async () => {
        await held;
        return fail("Failed to save store: disk full");
      },
    });
    const button = card(m, 4).getByRole("button", { name: /Active|Inactive/ });
    expect(await button.textContent()).toBe("Active");
    await button.click();
    await expect.poll(() => button.textContent()).toBe("Inactive");
    expect(await button.isDisabled()).toBe(true);
    await button.click({ force: true });
    finish();
    await expect.poll(() => button.isEnabled()).toBe(true);
    expect(await button.textContent()).toBe("Inactive");
    expect(m.bridge.callsOf("plugin:store|update")).toHaveLength(1);
    expect(m.console.some((l) => l.startsWith("Failed to toggle tool enabled state:"))).toBe(true);

    // Without a stored entry the failure shows the former state again.
    await card(m, 1).getByRole("button", { name: "Active" }).click();
    await expect.poll(() => m.bridge.callsOf("plugin:store|update").length).toBe(2);
    await expect.poll(() => card(m, 1).getByRole("button", { name: /Active|Inactive/ }).textContent()).toBe("Active");
    await m.close();
  });

  it("a toggle that is stored flips the tool's entry", async () => {
    const { s, m } = await openTools();
    await card(m, 1).getByRole("button", { name: "Active" }).click();
    await expect.poll(() => (s.store.toolStates as Record<string, unknown> | undefined)?.[ID(1)]).toEqual({ isEnabled: false });
    await expect.poll(() => card(m, 1).getByRole("button", { name: "Inactive" }).isEnabled()).toBe(true);
    await m.close();
  });

  it("duplicates a tool: the copy is listed first", async () => {
    const tools = [...TOOLS];
    const { m } = await openTools(tools, {
      duplicate_tool: ({ sourceToolId }) => {
        const src = tools.find((t) => t.id === sourceToolId)!;
        tools.push({ ...src, id: ID(9), name: src.name + " (Copy)", createdAt: Date.UTC(2026, 1, 1) });
        return ID(9);
      },
    });
    await card(m, 3).getByRole("button", { name: "Tool actions" }).click();
    await card(m, 3).getByRole("button", { name: "Duplicate Tool" }).click();
    await expect.poll(() => names(m)).toEqual(["Column Grid (Copy)", "array maker", "Bevel All", "Stair Builder", "Column Grid"]);
    expect(m.bridge.callsOf("duplicate_tool")).toEqual([{ sourceToolId: ID(3) }]);
    await expect.poll(() => card(m, 9).getByText("v3").isVisible()).toBe(true);
    await m.close();
  });

  it("deletes after confirmation; deleting the tool open in the chat lets the chat go of it", async () => {
    const tools = [...TOOLS];
    const { s, m } = await openTools(tools, {
      delete_tool_metadata: ({ toolId }) => {
        tools.splice(tools.findIndex((t) => t.id === toolId), 1);
        return null;
      },
      get_tool_versions: [],
    });
    s.store.toolStates = { [ID(1)]: { isEnabled: true } };
    s.store.claudeSessions = { [ID(1)]: { sessionId: "s" } };
    // Open the tool in the chat, then come back to My Tools.
    await card(m, 1).getByRole("button", { name: "Tool actions" }).click();
    await card(m, 1).getByRole("button", { name: "Edit Tool" }).click();
    await m.page.getByRole("tab", { name: "My Tools" }).click();
    await card(m, 1).getByRole("button", { name: "Tool actions" }).click();
    await card(m, 1).getByRole("button", { name: "Delete" }).click();
    const dialog = m.page.getByRole("dialog", { name: "Delete Tool" });
    expect(await dialog.textContent()).toContain("Are you sure you want to delete Stair Builder? This action cannot be undone.");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(m.bridge.callsOf("delete_tool_metadata")).toEqual([]);
    await card(m, 1).getByRole("button", { name: "Tool actions" }).click();
    await card(m, 1).getByRole("button", { name: "Delete" }).click();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => names(m)).toEqual(["array maker", "Bevel All", "Column Grid"]);
    expect(m.bridge.callsOf("delete_tool_metadata")).toEqual([{ softwareType: "sketchup", toolId: ID(1) }]);
    expect(s.store.toolStates).toEqual({});
    expect(s.store.claudeSessions).toEqual({});
    await m.close();
  });
});
