import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { start, TOKENS, tool } from "../../test-support/mainScript";
import { openMain, startServing, stopServing, type MainPage } from "../../test-support/harness";

beforeAll(startServing);
afterAll(stopServing);

const OPEN = "3f2b8c1e-9a4d-4e2f-8b6a-1c2d3e4f5a6b";
const OTHER = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
const UNKNOWN = "0f1e2d3c-4b5a-4968-8776-655443322110";
const TOOLS = [tool(OPEN, "Open Tool", { createdAt: 2 }), tool(OTHER, "Other Tool", { createdAt: 1 })];

const activeTab = (m: MainPage) => m.page.locator('[role="tab"][aria-selected="true"]').getAttribute("aria-label");
// The builder chat's input, which takes over the pre-filled request.
const message = (m: MainPage) => m.page.locator("textarea").first().inputValue();

interface Row {
  name: string;
  signedIn: boolean;
  chatOpen?: boolean; // the first tool is open in the builder chat
  link: string;
  code?: string; // a sign-in completed with this code
  view?: string; // the tab shown afterwards
  request?: string; // the chat input's text afterwards
  reloads?: boolean; // the tool list was loaded again
}

const errorLink = (id: string, text: string) => `corvanta://error?tool=${id}&error=${text}`;

const rows: Row[] = [
  { name: "callback with a code", signedIn: false, link: "corvanta://auth/callback?code=abc", code: "abc", view: "My Tools" },
  { name: "logout", signedIn: false, link: "corvanta://auth/logout" },
  { name: "callback without a code", signedIn: false, link: "corvanta://auth/callback" },
  {
    name: "error link for the tool open in the chat",
    signedIn: true,
    chatOpen: true,
    link: errorLink(OPEN, "NameError%3A+x+is+not+defined"),
    view: "Generate",
    request: "Fix this error:\n\nNameError: x is not defined",
    reloads: false,
  },
  {
    name: "error link for another tool",
    signedIn: true,
    link: errorLink(OTHER, "Bad+value"),
    view: "Generate",
    request: "Fix this error:\n\nBad value",
    reloads: true,
  },
  {
    name: "error link for an unknown tool id",
    signedIn: true,
    link: errorLink(UNKNOWN, "Boom"),
    view: "Generate",
    request: "Fix this error:\n\nBoom",
    reloads: true,
  },
  { name: "error link for a tool that is no tool id", signedIn: true, link: errorLink("Box%20Maker", "Boom"), view: "My Tools", reloads: true },
  { name: "error link without error text", signedIn: true, link: `corvanta://error?tool=${OTHER}`, view: "My Tools", reloads: false },
];

describe("deep links while the window runs", () => {
  it.each(rows)("$name", async (row) => {
    const s = start({ signedIn: row.signedIn, tools: TOOLS, more: { handle_auth_callback: TOKENS } });
    const m = await openMain(s.script);
    await expect.poll(() => m.bridge.names().includes("load_all_tools"), { timeout: 10_000 }).toBe(true);
    if (row.signedIn) {
      await m.page.getByRole("heading", { name: "My Tools" }).waitFor();
      if (row.chatOpen) {
        await m.page.locator(`[data-tool-id="${OPEN}"]`).getByRole("button", { name: "Tool actions" }).click();
        await m.page.getByRole("button", { name: "Edit Tool" }).click();
        await expect.poll(() => activeTab(m)).toBe("Generate");
      }
    } else {
      await m.page.getByText("Log In / Sign Up").waitFor();
    }
    const loadsBefore = m.bridge.callsOf("load_all_tools").length;
    m.bridge.deliver("deep-link-received", row.link);
    await new Promise((r) => setTimeout(r, 700));

    expect(m.bridge.callsOf("handle_auth_callback")).toEqual(row.code ? [{ code: row.code }] : []);
    if (row.view) await expect.poll(() => activeTab(m)).toBe(row.view);
    else expect(await m.page.getByText("Log In / Sign Up").isVisible()).toBe(true);
    if (row.request !== undefined) await expect.poll(() => message(m)).toBe(row.request);
    if (row.reloads !== undefined) expect(m.bridge.callsOf("load_all_tools").length > loadsBefore).toBe(row.reloads);
    if (row.code) {
      expect(JSON.parse(s.credentials.value!)).toEqual(TOKENS);
      expect(await m.page.getByTestId("user-short-name").textContent()).toBe("Ada");
    }
    // The record of the link leaves out its values.
    const logged = m.bridge.loggedRecords().map((l) => l.message);
    expect(logged.some((l) => l.includes("code=abc"))).toBe(false);
    await m.close();
  });
});

describe("deep links of the start", () => {
  it("routes the start list, and each later launch with the same link again", async () => {
    const link = errorLink(OTHER, "Boom");
    let answer!: (v: string[]) => void;
    const list = new Promise<string[]>((r) => (answer = r));
    const s = start({ signedIn: true, tools: TOOLS, more: { "plugin:deep-link|get_current": () => list } });
    const m = await openMain(s.script);
    await m.page.getByRole("heading", { name: "My Tools" }).waitFor();
    answer([link, "not a link"]);
    await expect.poll(() => activeTab(m)).toBe("Generate");
    await expect.poll(() => message(m)).toBe("Fix this error:\n\nBoom");
    const errors = m.bridge.loggedRecords().filter((l) => l.category === "DEEP LINK" && l.level === "error");
    expect(errors.map((l) => l.message)).toEqual([expect.stringMatching(/^Failed to parse URL: /)]);

    // The same tool fails again: its loader builds the same link, which a
    // second and a third launch hand over.
    for (let launch = 2; launch <= 3; launch++) {
      await m.page.getByRole("tab", { name: "My Tools" }).click();
      await expect.poll(() => activeTab(m)).toBe("My Tools");
      m.bridge.deliver("deep-link-received", link);
      await expect.poll(() => activeTab(m), { message: "launch " + launch }).toBe("Generate");
      await expect.poll(() => message(m)).toBe("Fix this error:\n\nBoom");
    }
    await m.close();
  });
});
