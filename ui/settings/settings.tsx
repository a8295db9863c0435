// The settings window's entry.
import { settingsEntry } from "./settingsEntry";

settingsEntry();
