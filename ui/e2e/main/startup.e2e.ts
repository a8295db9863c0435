import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fail, sequence, type FakeBridge } from "../../test-support/fakeBridge";
import { start } from "../../test-support/mainScript";
import { openMain, ownCalls, startServing, stopServing } from "../../test-support/harness";

beforeAll(startServing);
afterAll(stopServing);

const DAY = 24 * 3600_000;

// The chain has run to its end: the view's load of the tool list and the
// chain's own, two seconds after the launch event.
async function chainDone(bridge: FakeBridge) {
  await expect.poll(() => bridge.callsOf("load_all_tools").length, { timeout: 10_000 }).toBeGreaterThanOrEqual(2);
}

describe("start-up", () => {
  it("runs the chain one step after the other, the later steps two seconds on", async () => {
    let releaseMode!: () => void;
    const modeHeld = new Promise<void>((r) => (releaseMode = r));
    const s = start({
      more: {
        get_current_claude_mode: async () => {
          await modeHeld;
          return "managed" as const;
        },
      },
    });
    const m = await openMain(s.script);
    // A step waits for the one before it.
    await expect.poll(() => m.bridge.names().includes("get_current_claude_mode")).toBe(true);
    await new Promise((r) => setTimeout(r, 300));
    expect(m.bridge.names()).not.toContain("sync_config_to_store");
    const released = Date.now();
    releaseMode();
    await chainDone(m.bridge);
    const calls = ownCalls(m.bridge);
    const chain = [
      "check_claude_installed",
      "plugin:credentials|get",
      "decode_user_from_token",
      "update_auth_token_in_store",
      "get_current_claude_mode",
      "sync_config_to_store",
      "is_first_run",
      "get_analytics_state",
      "get_analytics_state",
      "plugin:app|version",
      "get_claude_binary_path",
      "send_analytics_event",
      "check_for_updates",
      "load_all_tools",
    ];
    // The chain's calls in their order; the onboarding and My Tools call some
    // of the same commands beside it.
    let from = 0;
    for (const step of chain) {
      const at = calls.indexOf(step, from);
      expect(at, step + " after position " + from + " in\n" + calls.join("\n")).toBeGreaterThanOrEqual(0);
      from = at + 1;
    }
    expect(Date.now() - released).toBeGreaterThanOrEqual(2000);
    // The deep links of the start are asked for at once, beside the chain.
    expect(calls.indexOf("plugin:deep-link|get_current")).toBeLessThan(calls.indexOf("plugin:credentials|get"));
    // Not on Windows: Git is never looked for.
    expect(calls).not.toContain("check_git_installed");
    const launch = m.bridge.callsOf("send_analytics_event")[0];
    expect(launch.category).toBe("app_launch");
    expect(JSON.parse(launch.label ?? "{}")).toMatchObject({ version: "0.3.0", platform: "linux", claudePath: "/usr/bin/claude", userId: "user-1" });
    expect(await m.page.getByRole("heading", { name: "My Tools" }).isVisible()).toBe(true);
    await m.close();
  });

  it("shows the installer's progress and its failure, and the chain goes on", async () => {
    let release!: () => void;
    const installing = new Promise<void>((r) => (release = r));
    const s = start({
      more: {
        check_claude_installed: sequence(false, false, true),
        install_claude_code: sequence(
          async () => {
            await installing;
            return fail("Installation failed: no network\n");
          },
          "Installation completed successfully.\n",
        ),
      },
    });
    const m = await openMain(s.script);
    await expect.poll(() => m.page.getByText("Installing Claude Code...").isVisible()).toBe(true);
    expect(await m.page.getByText("Installing Dependencies").isVisible()).toBe(true);
    // The installer's own lines replace the fixed text as they come, without
    // their colour codes and with the last state of a rewritten line.
    const overlay = m.page.getByTestId("install-overlay");
    m.bridge.deliver("claude:install-progress", { line: "Downloading Claude Code 2.0.0..." });
    await expect.poll(() => overlay.getByText("Downloading Claude Code 2.0.0...").isVisible()).toBe(true);
    expect(await overlay.getByText("Installing Claude Code...").count()).toBe(0);
    m.bridge.deliver("claude:install-progress", { line: "\x1b[32mSetting up\x1b[0m 10%\r\x1b[32mSetting up\x1b[0m 90%" });
    await expect.poll(() => overlay.getByText("Setting up 90%", { exact: true }).isVisible()).toBe(true);
    release();
    await expect.poll(() => m.page.getByRole("heading", { name: "Installation Failed" }).isVisible()).toBe(true);
    expect(await m.page.getByText("Installation failed: no network").isVisible()).toBe(true);
    const command = m.page.getByText("curl -fsSL https://claude.ai/install.sh | bash");
    expect(await command.isVisible()).toBe(true);
    // The command wraps at blanks only: every word stays on one line.
    const splitWords = await command.evaluate((el) => {
      const text = el.firstChild as Text;
      const split: string[] = [];
      for (const m of text.data.matchAll(/\S+/g)) {
        const r = document.createRange();
        r.setStart(text, m.index);
        r.setEnd(text, m.index + m[0].length);
        // A word that starts a line may also give an empty box at the end of the line before.
        const tops = new Set([...r.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top)));
        if (tops.size > 1) split.push(m[0]);
      }
      return split;
    });
    expect(splitWords).toEqual([]);
    await expect.poll(() => m.bridge.names().includes("send_analytics_event")).toBe(true);
    // Retry runs the installation again; once the program is found the overlay goes.
    await m.page.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => overlay.count()).toBe(0);
    expect(m.bridge.callsOf("install_claude_code")).toHaveLength(2);
    expect(m.bridge.callsOf("check_claude_installed")).toHaveLength(3);
    await m.close();
  });

  it("reports an installer that leaves Claude Code undiscoverable", async () => {
    const s = start({ more: { check_claude_installed: false, install_claude_code: "Installation completed successfully.\nok" } });
    const m = await openMain(s.script);
    await expect
      .poll(() => m.page.getByText("Installation completed but Claude Code was not found. Please restart the application.").isVisible())
      .toBe(true);
    await m.close();
  });
});

describe("onboarding", () => {
  it("a first run stores the managed mode and asks for consent; No Thanks is kept for the next start", async () => {
    let choice: boolean | null = null;
    const s = start({
      storeFile: {},
      more: {
        is_first_run: () => choice === null,
        get_analytics_state: () => (choice === null ? "unset" : choice ? "enabled" : "disabled"),
        set_claude_mode_command: ({ mode }) => {
          s.store.settings = { ...(s.store.settings as object), claudeMode: mode };
          return null;
        },
        set_analytics_consent: ({ enabled }) => {
          choice = enabled;
          return null;
        },
      },
    });
    const m = await openMain(s.script);
    const prompt = m.page.getByRole("dialog", { name: "Help Improve Corvanta" });
    await expect.poll(() => prompt.isVisible()).toBe(true);
    // The default mode is given by one store operation, not by the mode
    // command, so that a mode chosen meanwhile is kept.
    const mode = () => (s.store.settings as { claudeMode?: string } | undefined)?.claudeMode;
    await expect.poll(mode).toBe("managed");
    await prompt.getByRole("button", { name: "No Thanks" }).click();
    await expect.poll(() => prompt.isVisible()).toBe(false);
    expect(m.bridge.callsOf("set_analytics_consent")).toEqual([{ enabled: false }]);

    await m.restart();
    await expect.poll(() => m.bridge.callsOf("is_first_run").length).toBeGreaterThanOrEqual(4);
    await expect.poll(() => m.page.getByRole("heading", { name: "My Tools" }).isVisible()).toBe(true);
    await new Promise((r) => setTimeout(r, 500));
    expect(await prompt.isVisible()).toBe(false);
    expect(mode()).toBe("managed");
    await m.close();
  });

  it("keeps the prompt open with its alert when the choice cannot be stored", async () => {
    const s = start({
      more: {
        is_first_run: true,
        get_analytics_state: "unset",
        set_claude_mode_command: null,
        set_analytics_consent: fail("Failed to save analytics state: disk full"),
      },
    });
    const m = await openMain(s.script);
    const prompt = m.page.getByRole("dialog", { name: "Help Improve Corvanta" });
    await expect.poll(() => prompt.isVisible()).toBe(true);
    await prompt.getByRole("button", { name: "Enable Analytics" }).click();
    await expect.poll(() => prompt.getByText("Failed to save analytics preference. Please try again.").isVisible()).toBe(true);
    expect(await prompt.getByRole("button", { name: "No Thanks" }).isEnabled()).toBe(true);
    expect(await prompt.getByRole("button", { name: "Enable Analytics" }).isEnabled()).toBe(true);
    expect(m.console.some((l) => l.startsWith("Failed to set analytics:"))).toBe(true);
    await m.close();
  });
});

describe("weekly update check", () => {
  it.each([
    ["6 days 23 hours ago", 6 * DAY + 23 * 3600_000, false],
    ["exactly 7 days ago", 7 * DAY, true],
    ["a value that is not a time", NaN, true],
  ])("last check %s", async (_name, age, checks) => {
    const s = start();
    // The page's clock is the real one: "exactly 7 days" leaves a margin of the
    // few seconds between writing the value and the check.
    const last = Number.isNaN(age) ? "soon" : new Date(Date.now() - age + (checks ? -5_000 : 60_000)).toISOString();
    const m = await openMain(s.script, { localStorage: { lastUpdateCheck: last } });
    await chainDone(m.bridge);
    expect(m.bridge.names().includes("check_for_updates")).toBe(checks);
    expect(m.bridge.names()).not.toContain("plugin:dialog|ask"); // no version offered
    const stored = await m.page.evaluate(() => localStorage.getItem("lastUpdateCheck"));
    if (checks) expect(Date.parse(stored!)).toBeGreaterThan(Date.now() - 60_000);
    else expect(stored).toBe(last);
    await m.close();
  });
});

describe("an offered update", () => {
  it.each([
    ["installed and restarted", [true, true], null, ["download_and_install_update", "restart_app"], null],
    ["declined", [false], null, [], null],
    ["installed, restart declined", [true, false], null, ["download_and_install_update"], null],
    ["failing download", [true], "Failed to download update: signature mismatch", ["download_and_install_update"], "Failed to download update: signature mismatch"],
  ] as const)("%s", async (_n, answers, failure, commands, shown) => {
    const s = start({
      more: {
        check_for_updates: "0.4.0",
        "plugin:dialog|ask": sequence(...answers),
        "plugin:dialog|message": null,
        download_and_install_update: failure ? fail("signature mismatch") : null,
        restart_app: null,
      },
    });
    const m = await openMain(s.script);
    await chainDone(m.bridge);
    await new Promise((r) => setTimeout(r, 500));
    const asked = m.bridge.callsOf("plugin:dialog|ask");
    expect(asked[0]).toEqual({
      message: "Update v0.4.0 is available!\n\nWould you like to download and install it now?",
      title: "Update Available",
      kind: "info",
    });
    if (answers[0] && !failure) expect(asked[1]).toEqual({ message: "Restart the application to apply the update?", title: "Update Complete", kind: "info" });
    expect(ownCalls(m.bridge).filter((c) => c === "download_and_install_update" || c === "restart_app")).toEqual(commands);
    expect(m.bridge.callsOf("plugin:dialog|message")).toEqual(shown ? [{ message: shown, title: "Update Error", kind: "error" }] : []);
    await m.close();
  });
});
