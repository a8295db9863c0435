// Lint for the pages and their tests (`npm run lint`, run first by the test
// command, no warning allowed). Besides the usual rules it holds the pages'
// layers as import zones:
// - shared/ serves both windows: it imports neither window (main/, settings/);
// - a feature of the main window (each folder of main/ but app/) imports no
//   other feature: main/app/ composes them;
// - the settings window never imports the main window;
// - and no import cycle anywhere.
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import { importX } from "eslint-plugin-import-x";
import { createTypeScriptImportResolver } from "eslint-import-resolver-typescript";
import globals from "globals";

const root = dirname(fileURLToPath(import.meta.url));

// The main window's features: every folder of main/ but the one that composes them.
const features = readdirSync(join(root, "main"), { withFileTypes: true })
  .filter((entry) => entry.isDirectory() && entry.name !== "app")
  .map((entry) => entry.name);

// The plugin's TypeScript settings (extensions, parsers) with our resolver.
const { "import-x/resolver": _resolver, ...typescriptModules } = importX.flatConfigs.typescript.settings;

const zones = [
  {
    target: "./shared",
    from: ["./main", "./settings"],
    message: "shared/ serves both windows and imports neither; move the piece into shared/.",
  },
  {
    target: "./settings",
    from: "./main",
    message: "The settings window never imports the main window; move the piece into shared/.",
  },
  ...features.map((feature) => ({
    target: `./main/${feature}`,
    from: features.filter((other) => other !== feature).map((other) => `./main/${other}`),
    message: "A feature imports no other feature; main/app/ brings them together.",
  })),
];

export default tseslint.config(
  {
    // The cycle fixture breaks a rule on purpose (eslint.config.test.ts).
    ignores: ["node_modules/", "test-support/lint-fixtures/"],
  },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    rules: {
      // A leading underscore marks a name kept on purpose (a skipped
      // argument, a member taken out of a rest).
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
    },
  },
  {
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    plugins: { "import-x": importX },
    settings: {
      // TypeScript's modules are read (for the cycles) and resolved as tsc does.
      ...typescriptModules,
      "import-x/resolver-next": [createTypeScriptImportResolver({ project: join(root, "tsconfig.json") })],
    },
    rules: {
      "import-x/no-restricted-paths": ["error", { basePath: root, zones }],
      "import-x/no-cycle": ["error", { ignoreExternal: true }],
    },
  },
  {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: { ...globals.browser, ...globals.node },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
  },
);
