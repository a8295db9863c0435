// The app store of the main window: state and actions of its views, one slice
// per area (view, chat, tools, versions, sign-in, analytics, agent mode), the
// one entry `useStore`. One instance per window, created with the defaults
// when it loads; nothing of it is written to disk by the store itself.
import { create } from "zustand";
import { analyticsSlice, initialAnalyticsState } from "./analyticsSlice";
import { authSlice, initialAuthState } from "./authSlice";
import { chatSlice, initialChatState } from "./chatSlice";
import { initialModeState, modeSlice } from "./modeSlice";
import { initialToolsState, toolsSlice } from "./toolsSlice";
import { initialVersionsState, versionsSlice } from "./versionsSlice";
import { initialViewState, viewSlice } from "./viewSlice";
import type { Store, StoreState } from "./types";

export type { Store, StoreActions, StoreState } from "./types";
export { NOT_AUTHENTICATED, SESSION_EXPIRED } from "./authSlice";
export { setLibraryUpdateCheck, type LibraryUpdateCheck } from "./toolsSlice";

export function initialState(): StoreState {
  return {
    ...initialViewState(),
    ...initialChatState(),
    ...initialToolsState(),
    ...initialVersionsState(),
    ...initialAuthState(),
    ...initialAnalyticsState(),
    ...initialModeState(),
  };
}

export const useStore = create<Store>()((set, get) => ({
  ...viewSlice(set),
  ...chatSlice(set),
  ...toolsSlice(set, get),
  ...versionsSlice(set, get),
  ...authSlice(set, get),
  ...analyticsSlice(set, get),
  ...modeSlice(set),
}));

// Runs one cloud request with the bearer token, renewing the token set on 401.
export function executeWithTokenRefresh<T>(request: (token: string) => Promise<T>): Promise<T> {
  return useStore.getState().executeWithTokenRefresh(request);
}
