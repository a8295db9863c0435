// Builds the builder page alone with the application's own build settings and
// serves it from loopback with the application's content security policy.
import type { Server } from "node:http";
import { resolve } from "node:path";
import { build } from "vite";
import { serveFolder } from "../harness";

const uiDir = resolve(__dirname, "../..");

/** The address of the page, once built into build/<name> and served. */
export const CHAT_PAGE = "/test-support/chat-page/index.html";

export async function buildAndServeChatPage(name: string): Promise<{ origin: string; server: Server }> {
  const outDir = resolve(uiDir, "../build", name);
  // Vitest sets NODE_ENV=test, which gives React's development build (and a
  // development JSX transform): not what ships, and twice the work per frame.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({
      configFile: resolve(uiDir, "vite.config.ts"),
      mode: "production",
      logLevel: "warn",
      build: { outDir, emptyOutDir: true, rollupOptions: { input: { chat: resolve(__dirname, "index.html") } } },
    });
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
  const { origin, server } = await serveFolder(outDir);
  return { origin, server };
}
