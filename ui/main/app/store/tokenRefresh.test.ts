import { describe, expect, it } from "vitest";
import { executeWithTokenRefresh, useStore, NOT_AUTHENTICATED, SESSION_EXPIRED } from "./index";
import { fail, sequence } from "../../../test-support/fakeBridge";
import { AuthTokenStorage } from "../../../shared/authTokens";
import { rig } from "../../../test-support/setup";

const signedIn = { access_token: "acc-1", refresh_token: "ref-1", id_token: "id-1", expires_in: 3600 };
const renewed = { access_token: "acc-2", refresh_token: "ref-1", id_token: "id-2", expires_in: 3600 };
const user = { id: "u-1", email: "a@b.c", name: "Ada" };

function httpError(status: number) {
  return Object.assign(new Error(`status ${status}`), { status });
}

// A cloud request stand-in: answers each send from the list (the last repeats)
// and records the bearer token it was sent with.
function service(...answers: (number | Error | "ok")[]) {
  const sent: string[] = [];
  const request = async (token: string) => {
    const a = answers[Math.min(sent.length, answers.length - 1)];
    sent.push(token);
    // Let concurrent requests interleave like network answers do.
    await new Promise((r) => setTimeout(r, 1));
    if (a === "ok") return `answer for ${token}`;
    if (a instanceof Error) throw a;
    throw httpError(a);
  };
  return { sent, request };
}

const logoutScript = {
  logout: "https://login.example.test/logout",
  "plugin:opener|open_url": null,
  decode_user_from_token: user,
  update_auth_token_in_store: null,
} as const;

describe("executeWithTokenRefresh", () => {
  it.each([
    {
      name: "no token set: NOT_AUTHENTICATED and nothing sent",
      tokens: undefined,
      answers: ["ok"] as const,
      outcome: { error: NOT_AUTHENTICATED },
      refreshes: 0,
      sends: 0,
      signedOut: false,
    },
    {
      name: "a set without any bearer token counts as none",
      tokens: { access_token: "", id_token: "" },
      answers: ["ok"] as const,
      outcome: { error: NOT_AUTHENTICATED },
      refreshes: 0,
      sends: 0,
      signedOut: false,
    },
    {
      name: "401 then 500: the 500 passes and the user stays signed in",
      tokens: signedIn,
      answers: [401, 500] as const,
      outcome: { status: 500 },
      refreshes: 1,
      sends: 2,
      signedOut: false,
    },
    {
      name: "401 four times: three refreshes, one sign-out",
      tokens: signedIn,
      answers: [401] as const,
      outcome: { error: SESSION_EXPIRED },
      refreshes: 3,
      sends: 4,
      signedOut: true,
    },
    {
      name: "no refresh token: no refresh is tried",
      tokens: { access_token: "acc-1", id_token: "id-1" },
      answers: [401] as const,
      outcome: { error: SESSION_EXPIRED },
      refreshes: 0,
      sends: 1,
      signedOut: true,
    },
    {
      name: "a network failure passes unchanged",
      tokens: signedIn,
      answers: [new TypeError("Failed to fetch")],
      outcome: { message: "Failed to fetch" },
      refreshes: 0,
      sends: 1,
      signedOut: false,
    },
    {
      name: "a refused status other than 401 passes unchanged",
      tokens: signedIn,
      answers: [403] as const,
      outcome: { status: 403 },
      refreshes: 0,
      sends: 1,
      signedOut: false,
    },
  ])("$name", async ({ tokens, answers, outcome, refreshes, sends, signedOut }) => {
    const r = rig({ ...logoutScript, refresh_access_token: renewed }, { tokens });
    useStore.setState({ isAuthenticated: tokens !== undefined, authUser: user });
    const s = service(...answers);
    const error = await executeWithTokenRefresh(s.request).then(
      () => undefined,
      (e: unknown) => e,
    );
    if ("error" in outcome) expect(error).toBe(outcome.error);
    if ("status" in outcome) expect((error as { status: number }).status).toBe(outcome.status);
    if ("message" in outcome) expect((error as Error).message).toBe(outcome.message);
    expect(s.sent).toHaveLength(sends);
    expect(r.bridge.callsOf("refresh_access_token")).toHaveLength(refreshes);
    expect(r.bridge.callsOf("logout")).toHaveLength(signedOut ? 1 : 0);
    expect(useStore.getState().isAuthenticated).toBe(tokens !== undefined && !signedOut);
    if (signedOut) expect(r.credentials.value).toBeNull();
  });

  it("sends the identity token first and the renewed one after a refresh", async () => {
    const r = rig({ ...logoutScript, refresh_access_token: renewed }, { tokens: signedIn });
    const s = service(401, "ok");
    await expect(executeWithTokenRefresh(s.request)).resolves.toBe("answer for id-2");
    expect(s.sent).toEqual(["id-1", "id-2"]);
    expect(r.bridge.callsOf("refresh_access_token")).toEqual([{ refreshToken: "ref-1" }]);
    expect(JSON.parse(r.credentials.value!)).toEqual(renewed);
    expect(r.errors.map((e) => e[0])).toEqual([
      "Token expired (attempt 1/3), attempting to refresh...",
      "Token refreshed successfully, retrying request...",
    ]);
  });

  it("four concurrent 401s share one refresh and are each sent again", async () => {
    let refreshes = 0;
    const r = rig(
      {
        ...logoutScript,
        refresh_access_token: async () => {
          refreshes++;
          await new Promise((res) => setTimeout(res, 20));
          return renewed;
        },
      },
      { tokens: signedIn },
    );
    const sent: string[] = [];
    const request = async (token: string) => {
      sent.push(token);
      await new Promise((res) => setTimeout(res, 1));
      if (token === "id-1") throw httpError(401);
      return token;
    };
    const answers = await Promise.all([1, 2, 3, 4].map(() => executeWithTokenRefresh(request)));
    expect(answers).toEqual(["id-2", "id-2", "id-2", "id-2"]);
    expect(refreshes).toBe(1);
    expect(sent.filter((t) => t === "id-1")).toHaveLength(4);
    expect(sent.filter((t) => t === "id-2")).toHaveLength(4);
    expect(r.bridge.callsOf("logout")).toHaveLength(0);
  });

  it("a failed refresh signs out once, also for concurrent requests", async () => {
    const r = rig({ ...logoutScript, refresh_access_token: fail("invalid_grant") }, { tokens: signedIn });
    useStore.setState({ isAuthenticated: true, authUser: user });
    const s = service(401);
    const outcomes = await Promise.allSettled([1, 2, 3].map(() => executeWithTokenRefresh(s.request)));
    expect(outcomes.map((o) => (o.status === "rejected" ? o.reason : o.value))).toEqual([
      SESSION_EXPIRED,
      SESSION_EXPIRED,
      SESSION_EXPIRED,
    ]);
    expect(r.bridge.callsOf("refresh_access_token")).toHaveLength(1);
    expect(r.bridge.callsOf("logout")).toHaveLength(1);
    expect(r.errors).toContainEqual(["Token refresh failed:", "invalid_grant"]);
    expect(useStore.getState().isAuthenticated).toBe(false);
  });

  it("a failing logout still ends with the session-expired text", async () => {
    const r = rig(
      { ...logoutScript, logout: fail("Network down"), refresh_access_token: fail("invalid_grant") },
      { tokens: signedIn },
    );
    useStore.setState({ isAuthenticated: true, authUser: user });
    await expect(executeWithTokenRefresh(service(401).request)).rejects.toBe(SESSION_EXPIRED);
    expect(r.errors).toContainEqual(["Failed to logout:", "Network down"]);
  });

  it("a refresh that leaves no token set signs out", async () => {
    const r = rig(
      {
        ...logoutScript,
        refresh_access_token: renewed,
        "plugin:credentials|set": sequence<"plugin:credentials|set">(fail("The keyring is locked")),
      },
      { tokens: signedIn },
    );
    await expect(executeWithTokenRefresh(service(401).request)).rejects.toBe(SESSION_EXPIRED);
    expect(r.bridge.callsOf("logout")).toHaveLength(1);
    expect(r.errors).toContainEqual(["Failed to store tokens:", "The keyring is locked"]);
  });
});

// A Send click waits for its run command: a credential read would be answered
// only after the page has drawn the click, so the first try takes the set the
// window already knows, and only what the window itself read or wrote.
describe("the first try of a request", () => {
  const stored = (r: ReturnType<typeof rig>) => r.bridge.callsOf("plugin:credentials|get").length;

  it.each([
    { name: "a set this window read", prime: () => AuthTokenStorage.getStoredTokens(), atOnce: "id-1" },
    { name: "a set this window wrote", prime: () => AuthTokenStorage.storeTokens(renewed), atOnce: "id-2" },
    { name: "nothing read yet", prime: async () => undefined, atOnce: null },
    { name: "an entry this window cleared", prime: () => AuthTokenStorage.clearStoredTokens(), atOnce: null },
  ])("$name", async ({ prime, atOnce }) => {
    const r = rig({}, { tokens: signedIn });
    await prime();
    const reads = stored(r);
    const s = service("ok");
    const answer = executeWithTokenRefresh(s.request).catch((e: unknown) => e);
    // Sent before anything was awaited, or not yet.
    expect(s.sent).toEqual(atOnce === null ? [] : [atOnce]);
    await answer;
    expect(stored(r) - reads).toBe(atOnce === null ? 1 : 0);
  });

  it("never takes a set read through another bridge, nor after a failed read", async () => {
    rig({}, { tokens: signedIn });
    await AuthTokenStorage.getStoredTokens();
    const r = rig({}, { tokens: renewed });
    const s = service("ok");
    await expect(executeWithTokenRefresh(s.request)).resolves.toBe("answer for id-2");
    expect(stored(r)).toBe(1);

    const locked = rig({ "plugin:credentials|get": sequence<"plugin:credentials|get">(JSON.stringify(signedIn), fail("The keyring is locked"), JSON.stringify(signedIn)) });
    await AuthTokenStorage.getStoredTokens();
    await AuthTokenStorage.getStoredTokens();
    const t = service("ok");
    const answer = executeWithTokenRefresh(t.request);
    expect(t.sent).toEqual([]);
    await expect(answer).resolves.toBe("answer for id-1");
    expect(stored(locked)).toBe(3);
  });

  it("a set changed outside the application: the 401 reads the store and sends what it holds, with no refresh", async () => {
    const r = rig({ ...logoutScript, refresh_access_token: renewed }, { tokens: signedIn });
    await AuthTokenStorage.getStoredTokens();
    r.credentials.value = JSON.stringify(renewed);
    const s = service(401, "ok");
    await expect(executeWithTokenRefresh(s.request)).resolves.toBe("answer for id-2");
    expect(s.sent).toEqual(["id-1", "id-2"]);
    expect(r.bridge.callsOf("refresh_access_token")).toHaveLength(0);
  });

  it("a read answered after a write began is not taken as the stored set", async () => {
    let answerRead: (v: string) => void = () => undefined;
    const r = rig({
      "plugin:credentials|get": sequence<"plugin:credentials|get">(
        () => new Promise<string>((res) => (answerRead = res)),
        JSON.stringify(renewed),
      ),
    });
    const read = AuthTokenStorage.getStoredTokens();
    await AuthTokenStorage.storeTokens(renewed);
    answerRead(JSON.stringify(signedIn)); // the entry as it was before the write
    await read;
    const s = service("ok");
    const answer = executeWithTokenRefresh(s.request);
    expect(s.sent).toEqual([]);
    await expect(answer).resolves.toBe("answer for id-2");
    expect(stored(r)).toBe(2);
  });
});
