// The sign-in: logging in and out, restoring a stored sign-in, renewing the
// token set, and running a cloud request with the bearer token.
import { call } from "../../../shared/commands";
import type { TokenSet, User } from "../../../shared/commands";
import { AuthTokenStorage } from "../../../shared/authTokens";
import { openUrl } from "../../../shared/opener";
import { StoreFileService } from "../../../shared/storeFile";
import { nonEmpty } from "../../../shared/text";
import { failing } from "./failing";
import type { AuthActions, AuthState, GetStore, SetStore } from "./types";

export const NOT_AUTHENTICATED = "NOT_AUTHENTICATED";
export const SESSION_EXPIRED = "Session expired. Please log in again.";
const MAX_REFRESHES = 3;

function expiresAt(tokens: TokenSet): number {
  const seconds = tokens.expires_in ? tokens.expires_in : 3600;
  return Date.now() + seconds * 1000;
}

async function decodeUser(tokens: TokenSet): Promise<User | null> {
  return nonEmpty(tokens.id_token) ? call("decode_user_from_token", { idToken: tokens.id_token }) : null;
}

// Keeps the expiry and user id of the sign-in in the store file; a failure
// never fails the sign-in.
async function syncTokenToStore(tokens: TokenSet, user: User | null): Promise<void> {
  if (!user || !nonEmpty(tokens.access_token)) return;
  const bearer = AuthTokenStorage.getBearerToken(tokens);
  if (!bearer) return;
  try {
    await call("update_auth_token_in_store", { accessToken: bearer, expiresAt: expiresAt(tokens), userId: user.id });
  } catch (e) {
    console.error("Failed to sync token to store:", e);
  }
}

function httpStatus(e: unknown): number | undefined {
  if (typeof e === "object" && e !== null && "status" in e) {
    const s = (e as { status?: unknown }).status;
    return typeof s === "number" ? s : undefined;
  }
  return undefined;
}

export function initialAuthState(): AuthState {
  return { isAuthenticated: false, authUser: null, storedSignInFailure: null };
}

export function authSlice(set: SetStore, get: GetStore): AuthState & AuthActions {
  // Requests that meet a 401 while a renewal runs wait for that renewal
  // instead of starting their own; sign-outs of the wrapper are shared the
  // same way, so the user is signed out once.
  let renewal: Promise<boolean> | null = null;
  let signingOut: Promise<void> | null = null;

  function signOutOnce(): Promise<void> {
    if (!signingOut) {
      signingOut = get()
        .logout()
        .catch(() => {
          // The session has ended either way; logout wrote its own console text.
        })
        .finally(() => {
          signingOut = null;
        });
    }
    return signingOut;
  }

  function renew(): Promise<boolean> {
    if (!renewal) {
      renewal = (async () => {
        try {
          await get().refreshToken();
          if (!(await AuthTokenStorage.getStoredTokens())) throw "Failed to get new tokens after refresh";
          return true;
        } catch (e) {
          console.error("Token refresh failed:", e);
          await signOutOnce();
          return false;
        }
      })().finally(() => {
        renewal = null;
      });
    }
    return renewal;
  }

  return {
    ...initialAuthState(),

    setAuthUser: (authUser) => set({ authUser }),

    login: () =>
      failing("Failed to start login:", async () => {
        await openUrl(await call("start_login"));
      }),

    handleAuthCallback: async (code) => {
      let tokens: TokenSet;
      let user: User | null;
      try {
        tokens = await call("handle_auth_callback", { code });
        await AuthTokenStorage.storeTokens(tokens);
        user = await decodeUser(tokens);
      } catch (e) {
        console.error("Failed to handle auth callback:", e);
        throw e;
      }
      set({ isAuthenticated: true, authUser: user });
      await syncTokenToStore(tokens, user);
    },

    logout: () =>
      failing("Failed to logout:", async () => {
        await openUrl(await call("logout"));
        await AuthTokenStorage.clearStoredTokens();
        await StoreFileService.deleteSetting("authToken");
        set({ isAuthenticated: false, authUser: null });
      }),

    checkAuthStatus: async () => {
      try {
        AuthTokenStorage.takeReadFailure();
        const tokens = await AuthTokenStorage.getStoredTokens();
        if (!tokens) {
          set({ isAuthenticated: false, authUser: null, storedSignInFailure: AuthTokenStorage.takeReadFailure() ?? null });
          return;
        }
        const user = await decodeUser(tokens);
        set({ isAuthenticated: true, authUser: user });
        await syncTokenToStore(tokens, user);
      } catch (e) {
        console.error("Failed to check auth status:", e);
        set({ isAuthenticated: false, authUser: null });
      }
    },

    refreshToken: async () => {
      let fresh: TokenSet;
      try {
        const tokens = await AuthTokenStorage.getStoredTokens();
        if (!tokens || !nonEmpty(tokens.refresh_token)) throw "No refresh token available";
        fresh = await call("refresh_access_token", { refreshToken: tokens.refresh_token });
        await AuthTokenStorage.storeTokens(fresh);
      } catch (e) {
        console.error("Failed to refresh token:", e);
        try {
          await AuthTokenStorage.clearStoredTokens();
        } catch {
          // nothing more to clear
        }
        set({ isAuthenticated: false, authUser: null });
        throw e;
      }
      const user = get().authUser;
      await syncTokenToStore(fresh, user);
    },

    executeWithTokenRefresh: async <T,>(request: (token: string) => Promise<T>): Promise<T> => {
      for (let refreshes = 0; ; refreshes++) {
        // The first try leaves in the caller's own task when this window
        // knows the set; every try after a 401 reads the store.
        const tokens = (refreshes === 0 ? AuthTokenStorage.knownTokens() : undefined) ?? (await AuthTokenStorage.getStoredTokens());
        const bearer = AuthTokenStorage.getBearerToken(tokens);
        if (!tokens || !bearer) throw NOT_AUTHENTICATED;
        try {
          return await request(bearer);
        } catch (e) {
          if (httpStatus(e) !== 401) throw e;
        }
        if (refreshes >= MAX_REFRESHES) {
          console.error("Max token refresh retries reached, logging out...");
          await signOutOnce();
          throw SESSION_EXPIRED;
        }
        console.error(`Token expired (attempt ${refreshes + 1}/${MAX_REFRESHES}), attempting to refresh...`);
        // Another request may have renewed the set since this one was sent, or
        // its failed renewal may have ended the session already.
        const current = AuthTokenStorage.getBearerToken(await AuthTokenStorage.getStoredTokens());
        if (!current && !renewal) throw SESSION_EXPIRED;
        if (current && current !== bearer) continue;
        if (!nonEmpty(tokens.refresh_token) && !renewal) {
          await signOutOnce();
          throw SESSION_EXPIRED;
        }
        if (!(await renew())) throw SESSION_EXPIRED;
        console.error("Token refreshed successfully, retrying request...");
      }
    },
  };
}
