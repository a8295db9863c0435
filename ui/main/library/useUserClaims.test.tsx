import { describe, expect, it } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { rig } from "../../test-support/setup";
import { useStore } from "../app/store";
import { useUserClaims } from "./useUserClaims";

const seg = (o: unknown) => Buffer.from(JSON.stringify(o), "utf8").toString("base64url");
const tokenSet = (claims: Record<string, unknown>) =>
  JSON.stringify({ access_token: "a", refresh_token: "r", id_token: `${seg({})}.${seg(claims)}.s` });

describe("useUserClaims", () => {
  it("reads the claims at sign-in and not again on a token refresh alone", async () => {
    const r = rig({}, { tokens: tokenSet({ "custom:isSuperAdmin": "true" }) });
    const { result } = renderHook(() => useUserClaims());
    expect(result.current).toEqual({ data: undefined, isLoading: false, error: null });

    act(() => useStore.setState({ isAuthenticated: true }));
    await waitFor(() => expect(result.current.data?.isSuperAdmin).toBe(true));

    // A renewed token set with other roles: a component shown now reads them,
    // the one already shown keeps its claims until the sign-in state changes.
    r.credentials.value = tokenSet({ "custom:isOrgAdmin": "true", "custom:organizationId": "org-1" });
    const later = renderHook(() => useUserClaims());
    await waitFor(() => expect(later.result.current.data?.isOrgAdmin).toBe(true));
    expect(result.current.data?.isSuperAdmin).toBe(true);

    act(() => useStore.setState({ isAuthenticated: false }));
    await waitFor(() => expect(result.current.data).toBeUndefined());
    act(() => useStore.setState({ isAuthenticated: true }));
    await waitFor(() => expect(result.current.data).toMatchObject({ isOrgAdmin: true, organizationId: "org-1", isSuperAdmin: false }));
  });
});
