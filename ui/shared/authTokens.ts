// The signed-in user's token set, kept as one JSON text in the operating
// system's credential store (entry auth_tokens), shared by both windows.
// Token values never reach the console.
import type { TokenSet } from "./commands";
import { errorText } from "./errorText";
import { plugin } from "./ipc";
import { nonEmpty } from "./text";

// Why the last read found no usable set although one may be stored (the
// credential store failed, or its text is no token set); taken by the sign-in
// check, which tells the user once.
let readFailure: string | undefined;

export const STORED_TOKENS_UNREADABLE = "The stored sign-in could not be read: it is not a token set.";

export const AuthTokenStorage = {
  // The stored set, or undefined when none is stored, the read fails or the
  // text is not a token set.
  async getStoredTokens(): Promise<TokenSet | undefined> {
    let text: string | null;
    try {
      text = await plugin("plugin:credentials|get");
    } catch (e) {
      readFailure = errorText(e);
      return undefined;
    }
    if (text === null || text === undefined) return undefined;
    try {
      const parsed: unknown = JSON.parse(text);
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) throw new Error("not an object");
      return parsed as TokenSet;
    } catch (e) {
      // The reason only: the text itself may hold a token.
      console.error("Failed to parse stored tokens:", e instanceof Error ? e.name : "invalid text");
      readFailure = STORED_TOKENS_UNREADABLE;
      return undefined;
    }
  },

  // The reason of the last failed read, once; undefined when there was none
  // since the last call.
  takeReadFailure(): string | undefined {
    const why = readFailure;
    readFailure = undefined;
    return why;
  },

  async storeTokens(tokens: TokenSet): Promise<void> {
    try {
      await plugin("plugin:credentials|set", { value: JSON.stringify(tokens) });
    } catch (e) {
      console.error("Failed to store tokens:", e);
      throw e;
    }
  },

  async clearStoredTokens(): Promise<void> {
    await plugin("plugin:credentials|delete");
  },

  // The bearer token: the identity token, else the access token; empty counts as absent.
  getBearerToken(tokens: TokenSet | undefined | null): string | undefined {
    if (!tokens) return undefined;
    if (nonEmpty(tokens.id_token)) return tokens.id_token;
    if (nonEmpty(tokens.access_token)) return tokens.access_token;
    return undefined;
  },
};
