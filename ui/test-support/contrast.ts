// The contrast check of a screen: a screenshot of the page as shown, what
// tests/fixtures/contrast/collect.js lists on it, and tests/support/contrast_check.py
// measuring every text, mark and pressed toggle on the screenshot's pixels.
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { screenshot } from "./harness";

const root = resolve(__dirname, "../..");
const collect = readFileSync(resolve(root, "tests/fixtures/contrast/collect.js"), "utf8");

// The failures on the screen as shown now, each "<name>: <failure>".
export async function contrastFailures(page: Page, name: string): Promise<string[]> {
  // Transitions (buttons fade over 0.2 s) end before the grab.
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
  const items = (await page.evaluate(`(() => { ${collect} })()`)) as string;
  const png = await screenshot(page, `contrast/${name}.png`, false);
  const json = png.replace(/\.png$/, ".json");
  writeFileSync(json, items);
  const run = spawnSync("python3", [resolve(root, "tests/support/contrast_check.py"), png, json], { encoding: "utf8" });
  if (run.status !== 0 && run.status !== 1) throw new Error(`contrast_check.py: ${run.stderr}`);
  return run.stdout
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => `${name}: ${l}`);
}
