import { defineConfig } from "vitest/config";

// The browser tests: they drive Debian's chromium against the built pages.
// A loaded machine makes a page slow, never wrong: every poll waits for its
// condition as long as the test itself may run, not a second.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 120_000,
    hookTimeout: 120_000,
    expect: { poll: { timeout: 110_000 } },
    fileParallelism: false,
  },
});
