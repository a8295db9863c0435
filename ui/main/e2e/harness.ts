// Drives the built main page (dist/) in Debian's Chromium with the fake
// bridge standing in for the core: the page's calls reach a FakeBridge in
// this process, and the bridge's events reach the page's listeners.
import { readFile } from "node:fs/promises";
import { dirname, extname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { FakeBridge } from "../../testing/fakeBridge";

const here = dirname(fileURLToPath(import.meta.url));
const DIST = resolve(here, "../../../dist");
const ORIGIN = "http://corvanta.test";
const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
}

export interface MainPage {
  page: Page;
  context: BrowserContext;
  bridge: FakeBridge;
  console: string[];
  // Loads the page again in the same context (a new start of the window).
  restart(): Promise<void>;
}

export interface OpenOptions {
  localStorage?: Record<string, string>;
  width?: number;
}

export async function openMain(browser: Browser, bridge: FakeBridge, opts: OpenOptions = {}): Promise<MainPage> {
  const context = await browser.newContext({ viewport: { width: opts.width ?? 1280, height: 900 } });
  const page = await context.newPage();
  const lines: string[] = [];
  page.on("console", (m) => lines.push(m.text()));
  page.on("pageerror", (e) => lines.push("PAGE ERROR " + e.message));
  await page.route(ORIGIN + "/**", async (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = resolve(DIST, "." + (path === "/" ? "/index.html" : path));
    try {
      const body = await readFile(file);
      await route.fulfill({ body, contentType: TYPES[extname(file)] ?? "application/octet-stream" });
    } catch {
      await route.fulfill({ status: 404, body: "" });
    }
  });
  await page.exposeBinding("__fakeInvoke", (_src, cmd: string, args: Record<string, unknown>) => bridge.handle(cmd, args));
  await page.exposeBinding("__fakeListen", (_src, event: string) => {
    bridge.calls.push({ cmd: "plugin:event|listen", args: { event } });
  });
  bridge.deliveryHooks.push((event, payload) => {
    page
      .evaluate(([e, p]) => (window as unknown as { __fakeDeliver(e: string, p: unknown): void }).__fakeDeliver(e, p), [event, payload] as const)
      .catch(() => {});
  });
  await page.addInitScript(
    ({ os, storage }) => {
      type Handler = (e: { event: string; id: number; payload: unknown }) => void;
      const w = window as unknown as Record<string, unknown> & {
        __fakeInvoke(cmd: string, args: unknown): Promise<{ ok: unknown } | { err: string }>;
        __fakeListen(event: string): Promise<void>;
      };
      const listeners = new Map<number, { event: string; handler: Handler }>();
      let next = 1;
      w.__fakeDeliver = (event: string, payload: unknown) => {
        for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
      };
      w.__corvanta = {
        invoke: (cmd: string, args?: unknown) =>
          w.__fakeInvoke(cmd, args ?? {}).then((r) => ("err" in r ? Promise.reject(r.err) : r.ok)),
        listen: async (event: string, handler: Handler) => {
          await w.__fakeListen(event);
          const id = next++;
          listeners.set(id, { event, handler });
          return () => listeners.delete(id);
        },
        emit: (event: string, payload?: unknown) =>
          w.__fakeInvoke("plugin:event|emit", { event, payload: payload ?? null }).then(() => undefined),
        convertFileSrc: (p: string) => "asset://localhost/" + encodeURIComponent(p),
        os,
      };
      // The first load only: later loads keep what the window stored.
      if (!sessionStorage.getItem("__seeded")) {
        sessionStorage.setItem("__seeded", "1");
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
    },
    { os: bridge.os, storage: opts.localStorage ?? {} },
  );
  await page.goto(ORIGIN + "/index.html");
  return {
    page,
    context,
    bridge,
    console: lines,
    restart: async () => {
      await page.reload();
    },
  };
}

// The names of the core's own commands the page called, in order.
export function ownCalls(bridge: FakeBridge): string[] {
  return bridge.names().filter((n) => !n.startsWith("plugin:event|") && n !== "log_to_terminal");
}
