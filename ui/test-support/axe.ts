// The accessibility engine (axe-core) run inside a page as shown: its
// violations, each with the rule, its impact and the nodes it found.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";

const requireHere = createRequire(import.meta.url);
export const axeSourcePath = requireHere.resolve("axe-core/axe.min.js");
const axeSource = readFileSync(axeSourcePath, "utf8");

// Rules that the design cannot meet, with why. A rule named here is still
// run and counted, but does not fail a test.
export const UNMET_RULES: Record<string, string> = {};

export interface AxeViolation {
  id: string;
  impact: string;
  nodes: string[];
}

// The violations on the page as it is shown now.
export async function axeViolations(page: Page): Promise<AxeViolation[]> {
  // Transitions end first: a half-faded colour is not the colour shown.
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(ctx: Document, opts: object): Promise<{ violations: { id: string; impact: string | null; nodes: { target: unknown[]; failureSummary?: string }[] }[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact ?? "minor",
      nodes: v.nodes.map((n) => n.target.map(String).join(" ")),
    }));
  });
}

// Whether a violation fails a test: every one unless its rule is listed as
// unmet above. Serious and critical ones and every colour-contrast finding
// above all, and the moderate rules of headings and landmarks as well, which
// a screen reader's user moves by.
export function failing(v: AxeViolation): boolean {
  return !(v.id in UNMET_RULES);
}
