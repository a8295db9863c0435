import { defineConfig } from "vitest/config";

// The browser tests: they drive Debian's chromium against the built pages.
export default defineConfig({
  test: {
    include: ["{e2e,main,settings,shared}/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
