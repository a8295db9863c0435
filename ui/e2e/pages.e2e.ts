import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Server } from "node:http";
import { canRun, launch, openPage, screenshot, serveDist, type Browser } from "../test-support/harness";
import { start } from "../test-support/mainScript";

const skip = canRun();

describe.skipIf(skip)("the built pages in chromium", () => {
  let served: { origin: string; server: Server; requests: string[] };
  beforeAll(async () => {
    served = await serveDist();
  });
  afterAll(() => served?.server.close());

  async function withBrowser<T>(scheme: "light" | "dark", body: (b: Browser) => Promise<T>): Promise<T> {
    const b = await launch(scheme);
    try {
      return await body(b);
    } finally {
      await b.close();
    }
  }

  it("main page: title, the signed-in window, settings on request, nothing refused by the policy", async () => {
    await withBrowser("light", async (b) => {
      served.requests.length = 0;
      const { page, bridge, problems } = await openPage(b, served.origin + "/index.html", {
        ...start().script,
        open_settings_window: null,
      });
      await page.getByRole("heading", { name: "My Tools" }).waitFor();
      expect(await page.title()).toBe("Corvanta");
      await page.getByRole("button", { name: "User menu" }).click();
      await page.getByRole("menuitem", { name: "Settings" }).click();
      await expect.poll(() => bridge.names()).toContain("open_settings_window");
      expect(await page.evaluate(() => document.querySelector('link[rel="icon"]')?.getAttribute("href"))).toBe("/corvanta-logo.svg");
      // The first screen loads the main entry and shared code only.
      expect(served.requests.some((p) => p.includes("/assets/settings-"))).toBe(false);
      expect(problems).toEqual([]);
    });
  });

  it("a core that answers nothing leaves the window signed out", async () => {
    await withBrowser("light", async (b) => {
      const { page } = await openPage(b, served.origin + "/index.html", {});
      await page.getByRole("button", { name: "Log In / Sign Up" }).waitFor();
    });
  });

  it("settings page: its own title", async () => {
    await withBrowser("light", async (b) => {
      const { page, problems } = await openPage(b, served.origin + "/settings.html", {
        get_claude_binary_path: "/usr/bin/claude",
        get_analytics_state: "unset",
        list_claude_installations: [],
        get_current_claude_mode: "managed",
        get_loader_status: { statuses: [] },
      });
      await page.getByRole("heading", { name: "Mode Selection" }).waitFor();
      expect(await page.title()).toBe("Settings - Corvanta");
      expect(problems).toEqual([]);
    });
  });

  // The theme follows the system's appearance; both are kept as screenshots.
  it("light and dark themes", async () => {
    const shot = async (scheme: "light" | "dark") =>
      withBrowser(scheme, async (b) => {
        const { page } = await openPage(b, served.origin + "/index.html", start().script);
        await page.getByRole("heading", { name: "My Tools" }).waitFor();
        await screenshot(page, `main-${scheme}.png`);
        return page.evaluate(() => {
          const bg = (el: Element | null) => (el ? getComputedStyle(el).backgroundColor : "");
          return {
            page: bg(document.querySelector("#root > div")),
            bar: bg(document.querySelector("nav")),
            text: getComputedStyle(document.querySelector("h1")!).color,
            name: getComputedStyle(document.querySelector("nav span")!).color,
          };
        });
      });
    const light = await shot("light");
    const dark = await shot("dark");
    expect(light.page).not.toBe(dark.page);
    expect(light.text).not.toBe(dark.text);
    expect(light.name).not.toBe(light.text); // the name is in the primary colour
    // Light: a light page with dark text; dark: the reverse.
    const luminance = (css: string) => {
      const m = css.match(/[\d.]+/g)!.map(Number);
      if (css.startsWith("oklch") || css.startsWith("oklab")) return m[0] > 1 ? m[0] / 100 : m[0];
      return (0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2]) / 255;
    };
    expect(luminance(light.page)).toBeGreaterThan(0.7);
    expect(luminance(light.text)).toBeLessThan(0.4);
    expect(luminance(dark.page)).toBeLessThan(0.35);
    expect(luminance(dark.text)).toBeGreaterThan(0.6);
  });
});
