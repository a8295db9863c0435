// The signed-in user's token set, kept as one JSON text in the operating
// system's credential store (entry auth_tokens), shared by both windows.
// Token values never reach the console.
import type { TokenSet } from "./commands";
import { errorText } from "./errorText";
import { bridgeIdentity, plugin } from "./ipc";
import { nonEmpty } from "./text";

// Why the last read found no usable set although one may be stored (the
// credential store failed, or its text is no token set); taken by the sign-in
// check, which tells the user once.
let readFailure: string | undefined;

// The set this window last read or wrote, with the bridge it went through
// (tests install a new one). Only the main window writes the entry, so it is
// the stored set unless the entry was changed outside the application; a
// request refused with 401 reads the store again.
let known: { bridge: object | null; tokens: TokenSet } | null = null;
// Writes begun: a read answered after a write began may hold the set before it.
let writes = 0;

function remember(tokens: TokenSet, writesAtStart: number): void {
  known = writes === writesAtStart ? { bridge: bridgeIdentity(), tokens } : null;
}

export const STORED_TOKENS_UNREADABLE = "The stored sign-in could not be read: it is not a token set.";

export const AuthTokenStorage = {
  // The stored set, or undefined when none is stored, the read fails or the
  // text is not a token set.
  async getStoredTokens(): Promise<TokenSet | undefined> {
    let text: string | null;
    const at = writes;
    try {
      text = await plugin("plugin:credentials|get");
    } catch (e) {
      known = null;
      readFailure = errorText(e);
      return undefined;
    }
    if (text === null || text === undefined) {
      known = null;
      return undefined;
    }
    try {
      const parsed: unknown = JSON.parse(text);
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) throw new Error("not an object");
      remember(parsed as TokenSet, at);
      return parsed as TokenSet;
    } catch (e) {
      known = null;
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

  // The set this window last read or wrote, when it holds a bearer token: a
  // request's first try takes it without a round trip to the core, whose
  // answer would wait behind whatever the page draws at that moment (the
  // request drawn by a Send click).
  knownTokens(): TokenSet | undefined {
    if (known === null || known.bridge !== bridgeIdentity()) return undefined;
    return AuthTokenStorage.getBearerToken(known.tokens) === undefined ? undefined : known.tokens;
  },

  async storeTokens(tokens: TokenSet): Promise<void> {
    const at = ++writes;
    known = null; // unknown until the write is done
    try {
      await plugin("plugin:credentials|set", { value: JSON.stringify(tokens) });
    } catch (e) {
      console.error("Failed to store tokens:", e);
      throw e;
    }
    remember(tokens, at);
  },

  async clearStoredTokens(): Promise<void> {
    writes++;
    known = null;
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
