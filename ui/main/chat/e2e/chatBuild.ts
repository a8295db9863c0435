// Builds the builder page alone with the application's own build settings and
// serves it from loopback with the application's content security policy.
import { createServer, type Server } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { build } from "vite";
import { csp } from "../../../e2e/harness";

const uiDir = resolve(__dirname, "../../..");
const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** The address of the page, once built into build/<name> and served. */
export const CHAT_PAGE = "/main/chat/e2e/chat.html";

export async function buildAndServeChatPage(name: string): Promise<{ origin: string; server: Server }> {
  const outDir = resolve(uiDir, "../build", name);
  await build({
    configFile: resolve(uiDir, "vite.config.ts"),
    logLevel: "warn",
    build: { outDir, emptyOutDir: true, rollupOptions: { input: { chat: resolve(__dirname, "chat.html") } } },
  });
  const server = createServer((req, res) => {
    const file = normalize(join(outDir, decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)));
    if (!file.startsWith(outDir) || !existsSync(file)) return void res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": csp });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const a = server.address();
  return { origin: "http://127.0.0.1:" + (typeof a === "object" && a ? a.port : 0), server };
}
