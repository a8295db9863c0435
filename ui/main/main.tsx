// The main window's entry (mainEntry): AppRoot inside the window's query cache.
// The root is imported, not loaded lazily: its first screen is needed at once,
// and a lazy root costs a second fetch plus React's hold on revealing a
// suspended boundary (about 300 ms before the first paint).
import { mount } from "../shared/mount";
import "./app/libraryUpdates";
import { AppRoot } from "./app/AppRoot";

export function mainEntry(): void {
  mount(<AppRoot />);
}

mainEntry();
