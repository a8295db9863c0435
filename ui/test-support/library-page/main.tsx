// A page that shows the library view alone, signed in from the bridge's
// stored token set, for the browser tests of the library screens.
import { mount } from "../../shared/mount";
import "../../main/app/libraryUpdates";
import { useStore } from "../../main/app/store";
import LibraryView from "../../main/library/LibraryView";

async function start() {
  await useStore.getState().checkAuthStatus();
  await useStore.getState().loadAllTools();
  mount(
    <div className="bg-base-200 flex h-screen flex-col">
      <LibraryView />
    </div>,
  );
}

void start();
