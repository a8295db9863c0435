// The first start's dialogs that the browser suites share: the profile form
// with the consent question, then the consent question alone. `check` takes
// each screen, by name, as it is shown.
import type { Page } from "playwright-core";
import type { Script } from "./fakeBridge";
import { start } from "./mainScript";

export async function walkFirstRunDialogs(
  open: (script: Script) => Promise<{ page: Page }>,
  check: (page: Page, screen: string) => Promise<unknown>,
): Promise<void> {
  const firstRun: Script = { is_first_run: true, get_analytics_state: "unset", set_claude_mode_command: null };
  const first = await open(start({ user: { id: "u", email: "ada@example.test", name: null }, more: firstRun }).script);
  await first.page.getByRole("dialog", { name: "Complete Your Profile" }).waitFor();
  await first.page.getByRole("dialog", { name: "Help Improve Corvanta" }).waitFor();
  await check(first.page, "profile");
  await first.page.close();
  const consent = await open(start({ more: firstRun }).script);
  await consent.page.getByRole("dialog", { name: "Help Improve Corvanta" }).waitFor();
  await check(consent.page, "consent");
  await consent.page.close();
}
