// The lint's zones bite: a page file that imports across a zone fails, one
// that keeps to its layer passes, and an import cycle fails. Each case lints
// a file's text as if it stood at the given place in ui/.
import { readdirSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const root = dirname(fileURLToPath(import.meta.url));
const eslint = new ESLint({ cwd: root, ignore: false });

// One module of a folder of ui/, as its path in ui/ ("main/chat/BackupsPanel").
function moduleOf(folder: string): string {
  const file = readdirSync(join(root, folder))
    .filter((name) => /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts"))
    .sort()[0];
  return join(folder, file.replace(/\.tsx?$/, ""));
}

const features = readdirSync(join(root, "main"), { withFileTypes: true })
  .filter((entry) => entry.isDirectory() && entry.name !== "app")
  .map((entry) => entry.name);

// The rules that fail a file placed at `at` (a path in ui/) importing `target`.
async function failedRules(at: string, target: string): Promise<string[]> {
  const path = relative(join(root, dirname(at)), join(root, target));
  const specifier = path.startsWith(".") ? path : "./" + path;
  const text = `import * as imported from "${specifier}";\n\nexport const used = imported;\n`;
  const [result] = await eslint.lintText(text, { filePath: join(root, at) });
  return result.messages.map((m) => m.ruleId ?? m.message);
}

const ZONE = "import-x/no-restricted-paths";

describe("the import zones", () => {
  const crossings: [string, string, string][] = [
    ["shared imports the main window", "shared/zoneCase.ts", moduleOf("main")],
    ["shared imports a feature", "shared/zoneCase.ts", moduleOf("main/chat")],
    ["shared imports the settings window", "shared/zoneCase.ts", moduleOf("settings")],
    ["settings imports the main window", "settings/zoneCase.ts", moduleOf("main")],
    ["settings imports main/app", "settings/zoneCase.ts", moduleOf("main/app")],
    ...features.flatMap((from) =>
      features
        .filter((to) => to !== from)
        .map((to): [string, string, string] => [`${from} imports ${to}`, `main/${from}/zoneCase.ts`, moduleOf(`main/${to}`)]),
    ),
  ];
  it.each(crossings)("%s: refused", async (_name, at, target) => {
    expect(await failedRules(at, target)).toContain(ZONE);
  });

  const kept: [string, string, string][] = [
    ["shared imports shared", "shared/zoneCase.ts", moduleOf("shared/library")],
    ["settings imports shared", "settings/zoneCase.ts", moduleOf("shared")],
    ["main/app imports a feature", "main/app/zoneCase.ts", moduleOf("main/chat")],
    ...features.flatMap((feature): [string, string, string][] => [
      [`${feature} imports main/app`, `main/${feature}/zoneCase.ts`, moduleOf("main/app")],
      [`${feature} imports the main window's own modules`, `main/${feature}/zoneCase.ts`, moduleOf("main")],
      [`${feature} imports shared`, `main/${feature}/zoneCase.ts`, moduleOf("shared")],
    ]),
  ];
  it.each(kept)("%s: allowed", async (_name, at, target) => {
    expect(await failedRules(at, target)).toEqual([]);
  });
});

describe("import cycles", () => {
  it("fail on each file of the cycle", async () => {
    const results = await eslint.lintFiles(["test-support/lint-fixtures/cycle/"]);
    expect(results.map((r) => [r.filePath.slice(root.length + 1), r.messages.map((m) => m.ruleId)])).toEqual([
      ["test-support/lint-fixtures/cycle/first.ts", ["import-x/no-cycle"]],
      ["test-support/lint-fixtures/cycle/second.ts", ["import-x/no-cycle"]],
    ]);
  });
});
