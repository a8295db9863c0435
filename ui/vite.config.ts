import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { resolve, dirname } from "node:path";
import { defineConfig } from "vitest/config";
import tailwindcss from "@tailwindcss/vite";

const here = dirname(fileURLToPath(import.meta.url));
// The version has one source: the packaged configuration.
const appConfig = JSON.parse(readFileSync(resolve(here, "../app-config/corvanta.conf.json"), "utf8"));

export default defineConfig({
  root: here,
  base: "/",
  clearScreen: false,
  define: {
    __APP_VERSION__: JSON.stringify(appConfig.version),
  },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
  },
  build: {
    outDir: resolve(here, "../dist"),
    emptyOutDir: true,
    target: "safari16",
    rollupOptions: {
      // Libraries mark their modules "use client" for server rendering, which
      // these pages do not use.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
      input: {
        main: resolve(here, "index.html"),
        settings: resolve(here, "settings.html"),
      },
      output: {
        // Code and styles shared by both pages.
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  plugins: [tailwindcss()],
  test: {
    include: ["{shared,main,settings}/**/*.test.{ts,tsx}", "eslint.config.test.ts"],
    environment: "happy-dom",
    setupFiles: ["test-support/setup.ts"],
    // A loaded machine makes a test slow, never wrong: the limits bound only a
    // test that hangs, and waits (waitFor, expect.poll) last as long as the
    // test may (test-support/setup.ts).
    testTimeout: 120_000,
    hookTimeout: 120_000,
    expect: { poll: { timeout: 110_000 } },
  },
});
