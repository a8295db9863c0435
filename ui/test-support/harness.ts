// Browser tests of the built pages: Debian's chromium driven by
// playwright-core (no browser is ever downloaded), the pages served from
// dist/ with the application's content security policy, and every call of a
// page answered by a FakeBridge in the test process.
import { createServer, type Server } from "node:http";
import { mkdtempSync, readFileSync, rmSync, mkdirSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { chromium, type BrowserContext, type Locator, type Page } from "playwright-core";
import { FakeBridge, type Script } from "./fakeBridge";

const uiDir = resolve(__dirname, "..");
export const distDir = resolve(uiDir, "../dist");
export const artifactsDir = resolve(uiDir, "../build/ui-artifacts");
const conf = JSON.parse(readFileSync(resolve(uiDir, "../app-config/corvanta.conf.json"), "utf8"));
export const csp: string = conf.app.security.csp;

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export const chromiumPath = "/usr/bin/chromium";

export function canRun(): string | undefined {
  if (!existsSync(chromiumPath)) return "Debian's chromium is not installed (scripts/deps.sh)";
  if (!existsSync(join(distDir, "index.html"))) return "the front end is not built (scripts/ui.sh build)";
  return undefined;
}

// Serves a built folder on a free loopback port, as the app scheme serves
// pages: every answer carries the content security policy.
export async function serveFolder(dir: string): Promise<{ origin: string; server: Server; requests: string[] }> {
  const requests: string[] = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    requests.push(path);
    const file = normalize(join(dir, path === "/" ? "index.html" : path));
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": csp });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return { origin: `http://127.0.0.1:${port}`, server, requests };
}

export const serveDist = () => serveFolder(distDir);

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(colorScheme: "light" | "dark" = "light"): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "corvanta-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    colorScheme,
    viewport: { width: 800, height: 600 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    timeout: 60_000,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The page shim in the browser: calls go to the test process, which answers
// with the frame's envelope; errors reach the page as plain texts.
function pageShim(os: string) {
  const w = window as unknown as Record<string, unknown>;
  const forward = w.__fakeBridgeCall as (cmd: string, args: unknown, awaited?: boolean) => Promise<{ ok?: unknown; err?: string }>;
  const listeners = new Map<number, { event: string; handler: (e: unknown) => void }>();
  let next = 1;
  const send = (cmd: string, args: unknown, awaited: boolean) =>
    forward(cmd, args ?? {}, awaited).then((env) => {
      if ("err" in env) throw env.err;
      return env.ok;
    });
  const invoke = (cmd: string, args?: unknown) => send(cmd, args, true);
  w.__fakeBridgeDeliver = (event: string, payload: unknown) => {
    for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
  };
  w.__corvanta = Object.freeze({
    invoke,
    notify: (cmd: string, args?: unknown) => send(cmd, args, false),
    listen: (event: string, handler: (e: unknown) => void) =>
      invoke("plugin:event|listen", { event }).then(() => {
        const id = next++;
        listeners.set(id, { event, handler });
        return () => void listeners.delete(id);
      }),
    emit: (event: string, payload?: unknown) => invoke("plugin:event|emit", { event, payload: payload ?? null }).then(() => {}),
    convertFileSrc: (path: string) => "asset://localhost/" + encodeURIComponent(path),
    os,
  });
}

// A page whose bridge is the given fake. Console errors and refused
// resources of the page are collected.
export async function openPage(browser: Browser, url: string, script: Script, os = "linux") {
  const bridge = new FakeBridge({ log_to_terminal: null, ...script }, os);
  const page = await browser.context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.exposeFunction("__fakeBridgeCall", (cmd: string, args: Record<string, unknown>, awaited?: boolean) =>
    bridge.handle(cmd, args, awaited !== false),
  );
  await page.addInitScript(pageShim, os);
  bridge.deliveryHooks.push((event, payload) => {
    void page
      .evaluate(([e, p]) => (window as unknown as { __fakeBridgeDeliver: (e: string, p: unknown) => void }).__fakeBridgeDeliver(e, p), [
        event,
        payload,
      ] as const)
      .catch(() => {});
  });
  await page.goto(url);
  return { page, bridge, problems };
}

export async function screenshot(page: Page, name: string, fullPage = true): Promise<string> {
  const path = join(artifactsDir, name);
  mkdirSync(dirname(path), { recursive: true });
  await page.screenshot({ path, fullPage });
  return path;
}

// Keys scroll smoothly in chromium: resolves once the element's scroll
// position has stood still for a few frames, as a reader looks before the
// next key. A key pressed into a running scroll is the browser's own business.
export function scrollAtRest(element: Locator): Promise<void> {
  return element.evaluate(
    (e) =>
      new Promise<void>((resolve) => {
        let last = -1;
        let still = 0;
        const look = () => {
          if (e.scrollTop === last) still++;
          else [last, still] = [e.scrollTop, 0];
          if (still >= 5) resolve();
          else requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      }),
  );
}

// The main window's browser tests: one fresh browser per test (so local
// storage starts empty), the built main page served with its content security
// policy, and the core's answers from a script. Local storage can be seeded
// before the first load.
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
