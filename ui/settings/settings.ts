import "../shared/style.css";
import { settingsEntry } from "./settingsEntry";

settingsEntry();
