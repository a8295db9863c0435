// The walk through the settings window that the browser suites share: its
// first screen with a host in every loader state, the BYOK mode's setup, an
// update downloading and then ready to restart. `check` takes each screen, by
// name, as it is shown.
import type { Page } from "playwright-core";
import type { Script } from "./fakeBridge";
import { loaderStatuses, settingsScript } from "./settingsScript";

export interface SettingsWalkOptions {
  // Scrolls the BYOK setup into view before that screen is taken.
  scrollToSetup?: boolean;
}

export async function walkSettings(
  open: (script: Script) => Promise<Page>,
  check: (page: Page, screen: string) => Promise<unknown>,
  { scrollToSetup = false }: SettingsWalkOptions = {},
): Promise<void> {
  let finish!: () => void;
  const page = await open(
    settingsScript({
      get_loader_status: loaderStatuses({ blender: "up_to_date", sketchup: "needs_update", rhino: "partial", revit: "not_installed" }),
      check_for_updates: "0.4.0",
      download_and_install_update: () => new Promise((r) => (finish = () => r(null))),
    }),
  );
  await page.getByRole("heading", { name: "About" }).waitFor();
  await page.getByText("✓ Installed").waitFor();
  await check(page, "settings");
  await page.getByTestId("mode-byok").locator("input").click();
  await page.getByText("Setup Required").waitFor();
  if (scrollToSetup) await page.getByText("Setup Required").scrollIntoViewIfNeeded();
  await check(page, "settings-byok");
  await page.getByRole("button", { name: "Check for updates" }).click();
  await page.getByTitle("Download and install update").click();
  await page.getByText("Updating").first().scrollIntoViewIfNeeded();
  await check(page, "settings-updating");
  finish();
  await page.getByTitle("Restart to apply update").waitFor();
  await check(page, "settings-restart");
  await page.close();
}
