// The signed-in user's library roles. Worked out when the asking component
// first shows and whenever the sign-in state changes; a token refresh alone
// does not recompute them. The components of one window share one reading.
import { useEffect, useState } from "react";
import { AuthTokenStorage } from "../authTokens";
import { useStore } from "../store";
import { claimsFromToken, type UserClaims } from "./claims";

let reading: { authenticated: boolean; claims: Promise<UserClaims | undefined> } | null = null;

function readClaims(authenticated: boolean): Promise<UserClaims | undefined> {
  if (!authenticated) return Promise.resolve(undefined);
  if (!reading || !reading.authenticated) {
    reading = {
      authenticated,
      claims: AuthTokenStorage.getStoredTokens().then(
        (tokens) => claimsFromToken(AuthTokenStorage.getBearerToken(tokens)),
        () => undefined,
      ),
    };
  }
  return reading.claims;
}

// Forgets the shared reading when the sign-in state changes.
useStore.subscribe((state, previous) => {
  if (state.isAuthenticated !== previous.isAuthenticated) reading = null;
});

export function useUserClaims(): { data: UserClaims | undefined; isLoading: false; error: null } {
  const isAuthenticated = useStore((s) => s.isAuthenticated);
  const [data, setData] = useState<UserClaims | undefined>(undefined);
  useEffect(() => {
    let live = true;
    void readClaims(isAuthenticated).then((claims) => live && setData(claims));
    return () => {
      live = false;
    };
  }, [isAuthenticated]);
  return { data, isLoading: false, error: null };
}
