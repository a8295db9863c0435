import { mount } from "../shared/mount";
import { SettingsPage } from "./SettingsPage";

// The settings window's root: the page inside the window's own query cache.
// Imported with the entry: a lazy root would hold the first paint back.
export function settingsEntry(): void {
  mount(<SettingsPage />);
}
