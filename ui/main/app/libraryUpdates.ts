// Hands the app store the library's update check; the main window's entry
// imports this once, so the start-up check can run before the library view
// was ever opened.
import { setLibraryUpdateCheck } from "./store";
import { libraryApi } from "../../shared/library/client";

setLibraryUpdateCheck((token, request) => libraryApi.checkLibraryToolUpdates(token, request));
