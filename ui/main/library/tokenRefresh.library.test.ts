// @vitest-environment node
// The library client through the app store's token wrapper, against the
// stand-in service: 401 answers renew the token set and repeat the request.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startLibraryStandin, type LibraryStandin } from "../../test-support/library-standin/server.mjs";
import { executeWithTokenRefresh, useStore } from "../app/store";
import { rig } from "../../test-support/setup";
import { createLibraryApi, type LibraryApi } from "../../shared/library/LibraryApi";

let standin: LibraryStandin;
let api: LibraryApi;

beforeAll(async () => {
  (globalThis as { window?: unknown }).window ??= globalThis;
  standin = await startLibraryStandin();
  api = createLibraryApi(async () => standin.url);
});
afterAll(() => standin.close());

const logoutScript = {
  logout: "https://login.example.test/logout",
  "plugin:opener|open_url": null,
  decode_user_from_token: null,
  update_auth_token_in_store: null,
} as const;

// A token set whose bearer token the stand-in rejects until it is renewed.
function expiredSet() {
  return { access_token: "acc", refresh_token: "ref", id_token: standin.makeToken({}, { register: false }), expires_in: 3600 };
}

describe("library requests with token renewal", () => {
  it("four concurrent requests answered 401 are repeated with a renewed token and succeed", async () => {
    const r = rig(
      {
        ...logoutScript,
        refresh_access_token: () => ({ access_token: "acc", refresh_token: "ref", id_token: standin.makeToken({}), expires_in: 3600 }),
      },
      { tokens: expiredSet() },
    );
    useStore.setState({ isAuthenticated: true });
    const before = standin.log.length;
    const pages = await Promise.all(
      ["blender", "rhino", "revit", "sketchup"].map((softwareType) =>
        executeWithTokenRefresh((t) => api.listLibraryTools(t, { softwareType })),
      ),
    );
    expect(pages.every((p) => Array.isArray(p.items))).toBe(true);
    const sent = standin.log.slice(before);
    expect(sent).toHaveLength(8);
    expect(sent.slice(0, 4).map((e) => e.headers.authorization)).toEqual(Array(4).fill(sent[0].headers.authorization));
    // Each repeat carries a renewed token; the wrapper may share one renewal.
    expect(sent.slice(4).every((e) => e.headers.authorization !== sent[0].headers.authorization)).toBe(true);
    const renewals = r.bridge.callsOf("refresh_access_token").length;
    expect(renewals).toBeGreaterThanOrEqual(1);
    expect(renewals).toBeLessThanOrEqual(4);
    expect(r.bridge.callsOf("logout")).toHaveLength(0);
    expect(useStore.getState().isAuthenticated).toBe(true);
  });

  it("a request answered 401 four times signs out once after three renewals", async () => {
    const r = rig(
      { ...logoutScript, refresh_access_token: () => expiredSet() },
      { tokens: expiredSet() },
    );
    useStore.setState({ isAuthenticated: true });
    const before = standin.log.length;
    await expect(executeWithTokenRefresh((t) => api.getLibraryToolMedia(t, "any"))).rejects.toThrow(
      "Session expired. Please log in again.",
    );
    expect(standin.log.length - before).toBe(4);
    expect(r.bridge.callsOf("refresh_access_token")).toHaveLength(3);
    expect(r.bridge.callsOf("logout")).toHaveLength(1);
    expect(useStore.getState().isAuthenticated).toBe(false);
  });

  it("a renewed request that fails otherwise passes its own error on and keeps the user signed in", async () => {
    const tool = standin.addTool({ name: "After renewal" });
    const r = rig(
      {
        ...logoutScript,
        refresh_access_token: () => ({ access_token: "acc", refresh_token: "ref", id_token: standin.makeToken({}), expires_in: 3600 }),
      },
      { tokens: expiredSet() },
    );
    useStore.setState({ isAuthenticated: true });
    standin.script({ path: `/library/tools/${tool.toolId}`, method: "DELETE", status: 401 });
    standin.script({ path: `/library/tools/${tool.toolId}`, method: "DELETE", status: 500, body: { error: "storage offline" } });
    await expect(
      executeWithTokenRefresh((t) => api.deleteLibraryTool(t, tool.toolId)),
    ).rejects.toMatchObject({ message: "storage offline", status: 500 });
    expect(r.bridge.callsOf("refresh_access_token")).toHaveLength(1);
    expect(useStore.getState().isAuthenticated).toBe(true);
  });
});
