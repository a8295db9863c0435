import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { User } from "../../shared/commands";
import { fail } from "../../test-support/fakeBridge";
import { loaders, start } from "../../test-support/mainScript";
import { openMain, screenshot, startServing, stopServing } from "../../test-support/harness";

beforeAll(startServing);
afterAll(stopServing);

describe("login screen", () => {
  it("stays busy after opening the browser, and a failed completion frees it with its text", async () => {
    const s = start({
      signedIn: false,
      more: {
        start_login: "https://login.example.test/oauth2/authorize?x=1",
        "plugin:opener|open_url": null,
        handle_auth_callback: fail("Token exchange failed: invalid_grant"),
      },
    });
    const m = await openMain(s.script);
    const button = m.page.getByRole("button", { name: /Log In \/ Sign Up|Opening login page/ });
    await button.click();
    await expect.poll(() => button.textContent()).toBe("Opening login page...");
    expect(await button.isDisabled()).toBe(true);
    expect(m.bridge.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://login.example.test/oauth2/authorize?x=1" }]);

    m.bridge.deliver("deep-link-received", "corvanta://auth/callback?code=bad");
    await expect.poll(() => m.page.getByRole("alert").textContent()).toBe("Token exchange failed: invalid_grant");
    expect(await button.textContent()).toBe("Log In / Sign Up");
    expect(await button.isEnabled()).toBe(true);
    await m.close();
  });

  it("a login that cannot start shows its error and frees the button; the next click clears it", async () => {
    let fails = true;
    const s = start({
      signedIn: false,
      more: {
        start_login: () => (fails ? fail("Failed to build login URL: bad domain") : "https://login.example.test/a"),
        "plugin:opener|open_url": null,
      },
    });
    const m = await openMain(s.script);
    const button = m.page.getByRole("button", { name: /Log In \/ Sign Up|Opening login page/ });
    await button.click();
    await expect.poll(() => m.page.getByRole("alert").textContent()).toBe("Failed to build login URL: bad domain");
    expect(await button.isEnabled()).toBe(true);
    expect(m.console.some((l) => l.startsWith("Login failed:"))).toBe(true);
    fails = false;
    await button.click();
    await expect.poll(() => m.page.getByRole("alert").count()).toBe(0);
    expect(await button.textContent()).toBe("Opening login page...");
    await m.close();
  });
});

describe("login screen errors", () => {
  const authorize =
    "https://corvanta-auth.auth.us-east-1.amazoncognito.com/oauth2/authorize?client_id=" + "c".repeat(26) +
    "&response_type=code&scope=email+openid+profile&redirect_uri=corvanta%3A%2F%2Fauth%2Fcallback&code_challenge=" +
    "x".repeat(43) + "&code_challenge_method=S256";

  // Where the alert lies against the card, and how wide the page became.
  const geometry = (m: { page: import("playwright-core").Page }) =>
    m.page.evaluate(() => {
      const alert = document.querySelector('[role="alert"]')!.getBoundingClientRect();
      const card = document.querySelector(".card")!.getBoundingClientRect();
      return {
        inside: alert.left >= card.left && alert.right <= card.right,
        pageWidth: document.documentElement.scrollWidth,
      };
    });

  it("a failure that quotes the sign-in address wraps inside the card at 900x600 and names the page", async () => {
    const s = start({
      signedIn: false,
      more: {
        start_login: authorize,
        "plugin:opener|open_url": fail("Failed to open " + authorize + ": the system handler failed"),
        handle_auth_callback: fail("Token exchange failed: " + "invalid_grant_".repeat(40)),
      },
    });
    const m = await openMain(s.script);
    await m.page.setViewportSize({ width: 900, height: 600 });
    await m.page.getByRole("button", { name: "Log In / Sign Up" }).click();
    const alert = m.page.getByRole("alert");
    await expect.poll(() => alert.count()).toBe(1);
    expect(await geometry(m)).toEqual({ inside: true, pageWidth: 900 });
    expect(await alert.textContent()).toBe("Failed to open the sign-in page: the system handler failed");
    await screenshot(m.page, "login-error-900x600.png", false);
    // A long unbroken text of the service wraps as well.
    m.bridge.deliver("deep-link-received", "corvanta://auth/callback?code=bad");
    await expect.poll(() => alert.textContent()).toBe("Token exchange failed: " + "invalid_grant_".repeat(40));
    expect(await geometry(m)).toEqual({ inside: true, pageWidth: 900 });
    await m.close();
  });

  it("a failed completion shown meanwhile is not replaced by the opener's later failure", async () => {
    const keyring = "Failed to store credentials: the keyring is locked: unlock it (for example in Passwords and Keys) and try again";
    let answerOpen: (v: ReturnType<typeof fail>) => void = () => {};
    const s = start({
      signedIn: false,
      more: {
        start_login: authorize,
        "plugin:opener|open_url": () => new Promise((resolve) => (answerOpen = resolve)),
        handle_auth_callback: fail(keyring),
      },
    });
    const m = await openMain(s.script);
    await m.page.getByRole("button", { name: "Log In / Sign Up" }).click();
    await expect.poll(() => m.bridge.callsOf("plugin:opener|open_url").length).toBe(1);
    m.bridge.deliver("deep-link-received", "corvanta://auth/callback?code=abc");
    const alert = m.page.getByRole("alert");
    await expect.poll(() => alert.textContent()).toBe(keyring);
    answerOpen(fail("Failed to open " + authorize + ": the system handler did not answer"));
    await new Promise((r) => setTimeout(r, 500));
    expect(await alert.textContent()).toBe(keyring);
    expect(await m.page.getByRole("button", { name: "Log In / Sign Up" }).isEnabled()).toBe(true);
    await m.close();
  });
});

describe("login screen after the browser had the page", () => {
  const handedOver = () =>
    start({
      signedIn: false,
      more: { start_login: "https://login.example.test/oauth2/authorize?x=1", "plugin:opener|open_url": null },
    });

  it("is usable again once the window has the focus back", async () => {
    const m = await openMain(handedOver().script);
    const button = m.page.getByRole("button", { name: /Log In \/ Sign Up|Opening login page/ });
    await button.click();
    await expect.poll(() => button.textContent()).toBe("Opening login page...");
    // Focus that never left (the browser did not come up) frees nothing yet.
    await m.page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
    expect(await button.isDisabled()).toBe(true);
    await m.page.evaluate(() => {
      window.dispatchEvent(new FocusEvent("blur"));
      window.dispatchEvent(new FocusEvent("focus"));
    });
    await expect.poll(() => button.textContent()).toBe("Log In / Sign Up");
    await button.click();
    await expect.poll(() => m.bridge.callsOf("start_login").length).toBe(2);
    await m.close();
  });

  it("is usable again after a short wait when the window keeps its focus", async () => {
    const m = await openMain(handedOver().script);
    const button = m.page.getByRole("button", { name: /Log In \/ Sign Up|Opening login page/ });
    await expect.poll(() => button.isEnabled()).toBe(true);
    await m.page.clock.install();
    await button.click();
    await expect.poll(() => button.textContent()).toBe("Opening login page...");
    await m.page.clock.runFor(5_000);
    expect(await button.isDisabled()).toBe(true);
    await m.page.clock.runFor(10_000);
    await expect.poll(() => button.textContent()).toBe("Log In / Sign Up");
    await m.close();
  });

  it("a stored sign-in that cannot be read is said once on the sign-in screen", async () => {
    const why = "Failed to read the stored sign-in: the keyring is locked: unlock it (for example in Passwords and Keys) and try again";
    const s = start({
      signedIn: false,
      more: {
        "plugin:credentials|get": fail(why),
        start_login: "https://login.example.test/oauth2/authorize?x=1",
        "plugin:opener|open_url": null,
      },
    });
    const m = await openMain(s.script);
    const notice = m.page.getByTestId("stored-sign-in-failure");
    await expect.poll(() => notice.textContent()).toBe(why + ". Sign in again.");
    // Later reads fail the same way and add nothing.
    await expect.poll(() => m.bridge.callsOf("load_all_tools").length, { timeout: 10_000 }).toBeGreaterThanOrEqual(1);
    expect(await m.page.getByRole("alert").count()).toBe(1);
    await m.page.getByRole("button", { name: "Log In / Sign Up" }).click();
    await expect.poll(() => notice.count()).toBe(0);
    await m.close();
  });
});

describe("user menu", () => {
  it.each<[string, User, string, string, string | null]>([
    ["two words", { id: "u", email: "ada@example.test", name: "Ada Lovelace" }, "Ada", "Ada Lovelace", "ada@example.test"],
    ["no name", { id: "u", email: "ada@example.test", name: null }, "ada@example.test", "ada@example.test", null],
    ["neither", { id: "u", email: "", name: null }, "User", "User", null],
  ])("names for a user with %s", async (_n, user, short, full, second) => {
    // A user without a name also gets the profile dialog; the menu lies beneath it.
    const s = start({ user });
    const m = await openMain(s.script);
    await expect.poll(() => m.page.getByTestId("user-short-name").textContent()).toBe(short);
    if (user.name === null) {
      await m.page.getByRole("dialog", { name: "Complete Your Profile" }).waitFor();
      return m.close();
    }
    await m.page.getByRole("button", { name: "User menu" }).click();
    expect(await m.page.getByTestId("user-full-name").textContent()).toBe(full);
    const menu = m.page.getByRole("menu");
    if (second) expect(await menu.getByText(second).isVisible()).toBe(true);
    // A click beside the menu closes it without any action.
    await m.page.getByTestId("user-menu-layer").click({ position: { x: 5, y: 500 } });
    expect(await menu.count()).toBe(0);
    await m.close();
  });

  it("shows the names of users without a name after the profile is saved", async () => {
    const s = start({ user: { id: "u", email: "", name: null }, more: { update_user_profile: "Grace Hopper" } });
    const m = await openMain(s.script);
    const dialog = m.page.getByRole("dialog", { name: "Complete Your Profile" });
    await dialog.waitFor();
    await dialog.getByPlaceholder("Enter your first name").fill("   ");
    await dialog.getByPlaceholder("Enter your last name").fill("Hopper");
    await dialog.getByRole("button", { name: "Continue" }).click();
    expect(await dialog.getByRole("alert").textContent()).toBe("First name is required");
    await dialog.getByPlaceholder("Enter your first name").fill("  Grace ");
    await dialog.getByRole("button", { name: "Continue" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(m.bridge.callsOf("update_user_profile")).toEqual([{ givenName: "Grace", familyName: "Hopper", accessToken: "id-1" }]);
    expect(await m.page.getByTestId("user-short-name").textContent()).toBe("Grace");
    await m.close();
  });

  it.each([
    ["needs_update", ["up_to_date", "needs_update"], true],
    ["partial", ["partial"], true],
    ["current or absent", ["up_to_date", "not_installed", "not_detected", "not_detected"], false],
  ])("the loader warning dot for %s", async (_n, overall, dot) => {
    const s = start({ more: { get_loader_status: loaders(...overall) } });
    const m = await openMain(s.script);
    await m.page.getByRole("button", { name: "User menu" }).click();
    await m.page.getByRole("menuitem", { name: "Settings" }).waitFor();
    await expect.poll(() => m.bridge.names().includes("get_loader_status")).toBe(true);
    await new Promise((r) => setTimeout(r, 200));
    expect(await m.page.getByTestId("loader-warning-dot").count()).toBe(dot ? 1 : 0);
    await m.close();
  });

  it("Settings opens the settings window; a failed Logout keeps the user signed in", async () => {
    const s = start({ more: { open_settings_window: null, logout: fail("Failed to build logout URL") } });
    const m = await openMain(s.script);
    await m.page.getByRole("button", { name: "User menu" }).click();
    await m.page.getByRole("menuitem", { name: "Settings" }).click();
    await expect.poll(() => m.page.getByRole("menu").count()).toBe(0);
    expect(m.bridge.callsOf("open_settings_window")).toHaveLength(1);
    await m.page.getByRole("button", { name: "User menu" }).click();
    await m.page.getByRole("menuitem", { name: "Logout" }).click();
    await expect.poll(() => m.console.some((l) => l.startsWith("Logout failed:"))).toBe(true);
    expect(await m.page.getByRole("menu").isVisible()).toBe(true);
    expect(s.credentials.value).not.toBeNull();
    m.bridge.answer({ logout: "https://login.example.test/logout", "plugin:opener|open_url": null });
    await m.page.getByRole("menuitem", { name: "Logout" }).click();
    await expect.poll(() => m.page.getByText("Log In / Sign Up").isVisible()).toBe(true);
    expect(s.credentials.value).toBeNull();
    await m.close();
  });
});
