import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The chat's stream benchmark: not a test, run on request by run.sh.
export default defineConfig({
  test: {
    root: resolve(__dirname, "../../.."),
    include: ["main/chat/bench/*.bench-run.ts"],
    environment: "node",
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
