// The consent to usage statistics, the first-run check that asks for it, and
// the events sent under it.
import { call } from "../../../shared/commands";
import { AuthTokenStorage } from "../../../shared/authTokens";
import { nonEmpty } from "../../../shared/text";
import type { AnalyticsActions, AnalyticsSliceState, GetStore, SetStore } from "./types";

export function initialAnalyticsState(): AnalyticsSliceState {
  return { analyticsState: "unset" };
}

export function analyticsSlice(set: SetStore, get: GetStore): AnalyticsSliceState & AnalyticsActions {
  return {
    ...initialAnalyticsState(),

    setAnalyticsState: async (state) => {
      set({ analyticsState: state });
      if (state === "unset") return;
      try {
        await call("set_analytics_consent", { enabled: state === "enabled" });
      } catch (e) {
        console.error(e);
        throw e;
      }
    },

    checkFirstRun: async () => {
      try {
        if (await call("is_first_run")) {
          set({ analyticsState: "unset" });
          return true;
        }
        set({ analyticsState: await call("get_analytics_state") });
        return false;
      } catch (e) {
        console.error("Failed to check first run:", e);
        set({ analyticsState: "unset" });
        return true;
      }
    },

    initializeSettings: async () => {
      try {
        set({ analyticsState: await call("get_analytics_state") });
      } catch (e) {
        console.error("Failed to initialize settings:", e);
      }
    },

    sendAnalyticsEvent: async (category, data) => {
      try {
        const s = get();
        if (category !== "app_launch" && s.analyticsState !== "enabled") return;
        if (!s.authUser || !nonEmpty(s.authUser.id)) return;
        const label: Record<string, unknown> = { ...data, userId: s.authUser.id, timestamp: Date.now() };
        if (category !== "app_launch") {
          label.sessionId = s.sessionId ?? null;
          label.softwareType = s.selectedSoftware;
        }
        const tokens = await AuthTokenStorage.getStoredTokens();
        await call("send_analytics_event", {
          category,
          action: category,
          label: JSON.stringify(label),
          value: null,
          accessToken: AuthTokenStorage.getBearerToken(tokens) ?? null,
        });
      } catch (e) {
        console.error("Failed to send analytics event:", e);
      }
    },
  };
}
