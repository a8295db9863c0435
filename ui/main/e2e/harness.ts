// The main window's browser tests on top of the shared harness: one fresh
// browser per test (so local storage starts empty), the built main page
// served with its content security policy, and the core's answers from a
// script. Local storage can be seeded before the first load.
import type { Server } from "node:http";
import type { Page } from "playwright-core";
import { launch, openPage, serveDist, type Browser } from "../../e2e/harness";
import type { FakeBridge, Script } from "../../testing/fakeBridge";

export interface MainPage {
  page: Page;
  bridge: FakeBridge;
  // The page's console errors and failures.
  console: string[];
  // Loads the page again (a new start of the window, local storage kept).
  restart(): Promise<void>;
  close(): Promise<void>;
}

export interface OpenOptions {
  localStorage?: Record<string, string>;
}

let served: { origin: string; server: Server } | null = null;

export async function startServing(): Promise<void> {
  served = await serveDist();
}

export function stopServing(): void {
  served?.server.close();
  served = null;
}

export async function openMain(script: Script, opts: OpenOptions = {}): Promise<MainPage> {
  if (!served) throw new Error("startServing() first");
  const browser: Browser = await launch("light");
  await browser.context.addInitScript((storage: Record<string, string>) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  }, opts.localStorage ?? {});
  const { page, bridge, problems } = await openPage(browser, served.origin + "/index.html", script);
  return {
    page,
    bridge,
    console: problems,
    restart: async () => {
      await page.reload();
    },
    close: () => browser.close(),
  };
}

// The names of the core's own commands the page called, in order.
export function ownCalls(bridge: FakeBridge): string[] {
  return bridge.names().filter((n) => !n.startsWith("plugin:event|") && n !== "log_to_terminal");
}
