// The builder page alone, for the browser tests: the same root, providers and
// styles as the main window, with the app store reachable for setting up a case.
import { mount } from "../../shared/mount";
import { useStore } from "../../main/app/store";
import GeneratePage from "../../main/chat/GeneratePage";

(window as unknown as { __chatStore: typeof useStore }).__chatStore = useStore;
const preset = new URLSearchParams(location.search).get("state");
if (preset) useStore.setState(JSON.parse(preset));

mount(<GeneratePage />);
