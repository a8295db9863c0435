// The signed-in user's library roles. Worked out when the asking component
// first shows and whenever the sign-in state changes; a token refresh alone
// does not recompute them.
import { useEffect, useState } from "react";
import { AuthTokenStorage } from "../../shared/authTokens";
import { useStore } from "../app/store";
import { claimsFromToken, type UserClaims } from "../../shared/library/claims";

export function useUserClaims(): { data: UserClaims | undefined; isLoading: false; error: null } {
  const isAuthenticated = useStore((s) => s.isAuthenticated);
  const [data, setData] = useState<UserClaims | undefined>(undefined);
  useEffect(() => {
    let live = true;
    if (!isAuthenticated) {
      setData(undefined);
      return;
    }
    AuthTokenStorage.getStoredTokens().then(
      (tokens) => live && setData(claimsFromToken(AuthTokenStorage.getBearerToken(tokens))),
      () => live && setData(undefined),
    );
    return () => {
      live = false;
    };
  }, [isAuthenticated]);
  return { data, isLoading: false, error: null };
}
