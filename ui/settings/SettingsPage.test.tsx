import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { fail, sequence, type Script } from "../test-support/fakeBridge";
import { rig, type Rig } from "../test-support/setup";
import { deferred, renderWithCache } from "../test-support/render";
import { HELP_CENTER_URL, PRIVACY_URL, TERMS_URL } from "./links";
import { brew, local, settingsScript } from "../test-support/settingsScript";
import { SettingsPage } from "./SettingsPage";

let r: Rig;

const baseCore = (extra: Script = {}): Rig => rig(settingsScript(extra));

const renderPage = () => renderWithCache(<SettingsPage />);
// The console line of a failed action: its text, then the error.
const expectError = (text: string, error: unknown) => expect(r.errors).toContainEqual([text, error]);
const select = () => screen.getByRole("combobox") as HTMLSelectElement;
const modeRadio = (mode: string) => within(screen.getByTestId(`mode-${mode}`)).getByRole("radio") as HTMLInputElement;
const analyticsSwitch = () => screen.getByRole("switch") as HTMLInputElement;

// Renders the page, picks BYOK over the Managed mode shown, and waits until
// the failure is shown and the save has ended.
async function pickByokUntilItFails() {
  renderPage();
  await waitFor(() => expect(modeRadio("managed").checked).toBe(true));
  fireEvent.click(modeRadio("byok"));
  await screen.findByText("Failed to update Claude mode");
  await waitFor(() => expect(screen.queryByText("Saving...")).toBeNull());
}

beforeEach(() => localStorage.clear());

describe("opening", () => {
  it("keeps the other sections when one opening read fails", async () => {
    r = baseCore({
      get_claude_binary_path: () => {
        throw "Claude Code not found. Please ensure it's installed.";
      },
      get_analytics_state: "enabled",
    });
    renderPage();
    await waitFor(() => expect(analyticsSwitch().checked).toBe(true));
    // The picker still shows, with nothing chosen since the current path is unknown.
    await waitFor(() => expect(select().value).toBe(""));
    expect(screen.getByRole("option", { name: "Choose Claude installation" })).toBeTruthy();
    expectError("Failed to initialize settings:", expect.anything());
    expect(r.bridge.callsOf("check_for_updates")).toHaveLength(0);
  });

  it.each([
    ["no installation", []],
    ["one installation", [brew]],
    ["a failed list", null],
  ])("hides Tool Generation with %s", async (_, list) => {
    r = baseCore({
      list_claude_installations: () => {
        if (list === null) throw "boom";
        return list;
      },
    });
    renderPage();
    await waitFor(() => expect(r.bridge.callsOf("list_claude_installations")).toHaveLength(1));
    await screen.findByText("Managed Mode");
    expect(screen.queryByText("Tool Generation")).toBeNull();
    expect(screen.queryByRole("combobox")).toBeNull();
  });
});

describe("installation picker", () => {
  it("lists both installations and selects the current one", async () => {
    r = baseCore({ get_claude_binary_path: local.path });
    renderPage();
    await waitFor(() => expect(select().value).toBe(local.path));
    const labels = within(select()).getAllByRole("option").map((o) => o.textContent);
    expect(labels).toEqual([
      "Choose Claude installation",
      "/opt/homebrew/bin/claude (2.0.1) • homebrew",
      "/home/u/.local/bin/claude  • local-bin",
    ]);
    expect(screen.getByText("System")).toBeTruthy();
    expect(screen.getByText("Path:").parentElement!.textContent).toBe(`Path: ${local.path}`);
  });

  it("leaves the placeholder for a path that is not listed", async () => {
    r = baseCore({ get_claude_binary_path: "/elsewhere/claude" });
    renderPage();
    await waitFor(() => expect(r.bridge.callsOf("list_claude_installations")).toHaveLength(2));
    await waitFor(() => expect(select().value).toBe(""));
    expect(screen.queryByText("Path:")).toBeNull();
  });

  it("stores a new choice, ignores the current one and returns to the former after a refusal", async () => {
    r = baseCore();
    renderPage();
    await waitFor(() => expect(select().value).toBe(brew.path));

    fireEvent.change(select(), { target: { value: brew.path } });
    expect(r.bridge.callsOf("set_claude_binary_path")).toHaveLength(0);

    fireEvent.change(select(), { target: { value: local.path } });
    await waitFor(() => expect(r.bridge.callsOf("set_claude_binary_path")).toEqual([{ path: local.path }]));
    expect(select().value).toBe(local.path);

    r.bridge.answer({ set_claude_binary_path: fail("Claude binary path does not exist") });
    fireEvent.change(select(), { target: { value: brew.path } });
    await waitFor(() => expect(select().value).toBe(local.path));
    expect(r.bridge.callsOf("set_claude_binary_path")).toHaveLength(2);
    expectError("Failed to save Claude binary path:", "Claude binary path does not exist");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a failed list with Retry, which asks again", async () => {
    let failures = 0;
    r = baseCore({
      list_claude_installations: () => {
        // The page's own read succeeds; the picker's first read fails.
        if (r.bridge.callsOf("list_claude_installations").length === 2 && failures++ === 0) throw "discovery broke";
        return [brew, local];
      },
    });
    renderPage();
    await screen.findByText("Failed to load Claude installations");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(select().value).toBe(brew.path));
  });
});

describe("mode", () => {
  it("switches, tells every window and shows the mode read back", async () => {
    const set = deferred();
    let stored: "managed" | "byok" = "managed";
    r = baseCore({
      get_current_claude_mode: () => stored,
      set_claude_mode_command: async ({ mode }) => {
        await set.promise;
        stored = mode;
        return null;
      },
    });
    renderPage();
    await waitFor(() => expect(modeRadio("managed").checked).toBe(true));

    fireEvent.click(modeRadio("byok"));
    // Shown at once, with the setup box, while the core has not answered yet.
    expect(modeRadio("byok").checked).toBe(true);
    expect(screen.getByText("Setup Required")).toBeTruthy();
    expect(screen.getByText("Saving...")).toBeTruthy();
    expect(modeRadio("managed").disabled).toBe(true);

    await act(async () => set.resolve(null));
    await waitFor(() => expect(screen.queryByText("Saving...")).toBeNull());
    expect(r.bridge.callsOf("set_claude_mode_command")).toEqual([{ mode: "byok" }]);
    expect(r.bridge.emitted).toEqual([{ event: "claude:mode-changed", payload: "byok" }]);
    expect(r.bridge.callsOf("get_current_claude_mode")).toHaveLength(2);
    expect(modeRadio("byok").checked).toBe(true);
    expect(within(screen.getByTestId("mode-byok")).getByText("Current")).toBeTruthy();
  });

  it("shows what the core holds when it kept another mode", async () => {
    // The command answers, yet the stored mode stays managed.
    r = baseCore({ get_current_claude_mode: "managed", set_claude_mode_command: null });
    renderPage();
    await waitFor(() => expect(modeRadio("managed").checked).toBe(true));
    fireEvent.click(modeRadio("byok"));
    await waitFor(() => expect(screen.queryByText("Saving...")).toBeNull());
    expect(modeRadio("managed").checked).toBe(true);
    expect(screen.queryByText("Setup Required")).toBeNull();
  });

  it.each([
    ["the command", true, false],
    ["the event", false, true],
  ])("brings the former mode back when %s fails", async (_, commandFails, eventFails) => {
    const stored: "managed" | "byok" = "managed";
    r = baseCore({
      get_current_claude_mode: () => stored,
      set_claude_mode_command: () => {
        if (commandFails) throw "Failed to save Claude mode: disk full";
        return null;
      },
    });
    if (eventFails) {
      window.__corvanta!.emit = async () => {
        throw "Command plugin:event|emit not allowed by ACL";
      };
    }
    await pickByokUntilItFails();
    expect(modeRadio("managed").checked).toBe(true);
    expectError("Failed to set Claude mode:", expect.anything());
  });

  it("shows the new mode with the error when it was stored and only telling the windows failed", async () => {
    let stored: "managed" | "byok" = "managed";
    r = baseCore({
      get_current_claude_mode: () => stored,
      set_claude_mode_command: ({ mode }) => {
        stored = mode;
        return null;
      },
    });
    window.__corvanta!.emit = async () => {
      throw "Command plugin:event|emit not allowed by ACL";
    };
    await pickByokUntilItFails();
    expect(r.bridge.callsOf("set_claude_mode_command")).toEqual([{ mode: "byok" }]);
    expect(modeRadio("byok").checked).toBe(true);
    expect(within(screen.getByTestId("mode-byok")).getByText("Current")).toBeTruthy();
    expectError("Failed to set Claude mode:", "Command plugin:event|emit not allowed by ACL");
  });

  it("sends nothing for the mode already shown, and shows a failed read as Managed", async () => {
    r = baseCore({
      get_current_claude_mode: () => {
        throw "store gone";
      },
    });
    renderPage();
    await screen.findByText("Failed to load Claude mode settings");
    expect(modeRadio("managed").checked).toBe(true);
    fireEvent.click(modeRadio("managed"));
    expect(r.bridge.callsOf("set_claude_mode_command")).toHaveLength(0);
    expect(r.bridge.emitted).toHaveLength(0);
  });
});

describe("analytics", () => {
  it("turns unset on as enabled, and springs back when storing fails", async () => {
    r = baseCore();
    renderPage();
    await waitFor(() => expect(r.bridge.callsOf("get_analytics_state")).toHaveLength(1));
    expect(analyticsSwitch().checked).toBe(false);
    fireEvent.click(analyticsSwitch());
    expect(analyticsSwitch().checked).toBe(true);
    await waitFor(() => expect(r.bridge.callsOf("set_analytics_state")).toEqual([{ state: "enabled" }]));

    r.bridge.answer({ set_analytics_state: fail("store gone") });
    fireEvent.click(analyticsSwitch());
    await waitFor(() => expectError("Failed to set analytics state:", "store gone"));
    expect(analyticsSwitch().checked).toBe(true);
    expect(r.bridge.callsOf("set_analytics_state")[1]).toEqual({ state: "disabled" });
  });
});

describe("updates", () => {
  const checkButton = () => screen.getByTitle("Check for updates") as HTMLButtonElement;

  it("records the check time only after a successful check", async () => {
    r = baseCore({ check_for_updates: sequence<"check_for_updates">(fail("Failed to check for updates: offline"), null) });
    renderPage();
    fireEvent.click(checkButton());
    await waitFor(() => expectError("Failed to check for updates:", "Failed to check for updates: offline"));
    expect(localStorage.getItem("lastUpdateCheck")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();

    const before = Date.now();
    fireEvent.click(checkButton());
    await waitFor(() => expect(localStorage.getItem("lastUpdateCheck")).not.toBeNull());
    const stamp = localStorage.getItem("lastUpdateCheck")!;
    expect(stamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(Date.parse(stamp)).toBeGreaterThanOrEqual(before - 1000);
  });

  it("keeps the known version after a failed check and drops it after a check that finds none", async () => {
    r = baseCore({ check_for_updates: sequence<"check_for_updates">("0.4.0", fail("offline"), null) });
    renderPage();
    fireEvent.click(checkButton());
    await screen.findByText("v0.4.0 available");
    await waitFor(() => expect(checkButton().disabled).toBe(false));
    fireEvent.click(checkButton());
    await waitFor(() => expect(r.bridge.callsOf("check_for_updates")).toHaveLength(2));
    await waitFor(() => expect(checkButton().disabled).toBe(false));
    expect(screen.getByText("v0.4.0 available")).toBeTruthy();
    fireEvent.click(checkButton());
    await waitFor(() => expect(screen.queryByText("v0.4.0 available")).toBeNull());
    expect(screen.queryByRole("button", { name: /Update/ })).toBeNull();
  });

  it("installs, then offers Restart; a failed install shows its error", async () => {
    const install = deferred();
    let attempt = 0;
    r = baseCore({
      check_for_updates: "0.4.0",
      download_and_install_update: async () => {
        if (attempt++ === 0) throw "No update available";
        await install.promise;
        return null;
      },
      restart_app: () => {
        throw "relaunch refused";
      },
    });
    renderPage();
    fireEvent.click(checkButton());
    fireEvent.click(await screen.findByTitle("Download and install update"));
    expect((await screen.findByRole("alert")).textContent).toBe("No update available");
    expectError("Failed to download and install update:", "No update available");

    fireEvent.click(screen.getByTitle("Download and install update"));
    expect(screen.queryByRole("alert")).toBeNull();
    const updating = await screen.findByRole("button", { name: /Updating\.\.\./ });
    // Busy, not greyed out: it stays legible and a click starts nothing more.
    expect(updating.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(updating);
    expect(r.bridge.callsOf("download_and_install_update")).toHaveLength(2);
    expect(checkButton().disabled).toBe(true);
    // The core's progress shows as a percentage, then the installation step.
    const progress = () => screen.getByTestId("update-progress").textContent;
    expect(progress()).toBe("Downloading update...");
    for (const [percent, text] of [
      [7.5, "Downloading update: 7%"],
      [42.9, "Downloading update: 42%"],
      [100, "Installing update..."],
    ] as const) {
      act(() => r.bridge.deliver("updater:download-progress", { received: percent, total: 100, percent }));
      expect(progress()).toBe(text);
    }
    expect((screen.getByLabelText("Download progress") as HTMLProgressElement).value).toBe(100);
    await act(async () => install.resolve(null));
    expect(screen.queryByTestId("update-progress")).toBeNull();
    fireEvent.click(await screen.findByTitle("Restart to apply update"));
    await waitFor(() => expectError("Failed to restart app:", "relaunch refused"));
    expect(r.bridge.callsOf("restart_app")).toHaveLength(1);
  });
});

describe("links", () => {
  it("open their pages in the system browser; a refusal reaches the console only", async () => {
    r = baseCore({ "plugin:opener|open_url": sequence<"plugin:opener|open_url">(null, null, fail("Not allowed to open url x")) });
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Help Center" }));
    fireEvent.click(screen.getByRole("button", { name: "Terms of Use" }));
    fireEvent.click(screen.getByRole("button", { name: "Privacy Policy" }));
    await waitFor(() => expect(r.bridge.callsOf("plugin:opener|open_url")).toHaveLength(3));
    expect(r.bridge.callsOf("plugin:opener|open_url").map((a) => a.url)).toEqual([HELP_CENTER_URL, TERMS_URL, PRIVACY_URL]);
    await waitFor(() => expectError("Failed to open URL:", "Not allowed to open url x"));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
