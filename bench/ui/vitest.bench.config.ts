import { resolve } from "node:path";

// The chat's stream benchmark: not a test, run on request by run.sh. The
// front end's folder is the root, so that its packages and settings apply; a
// plain object, as this folder has no packages of its own to import from.
export default {
  test: {
    root: resolve(__dirname, "../../ui"),
    dir: __dirname,
    include: ["*.bench-run.ts"],
    environment: "node",
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
};
