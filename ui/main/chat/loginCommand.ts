// The login command the BYOK texts name: the one the chosen Claude Code
// installation offers ("claude auth login" where its --help lists `auth`), as
// the core reads it. Until the core has answered, and when it cannot, the
// older form.
import { call } from "../../shared/commands";
import { UiLog } from "../uiLog";

export const FALLBACK_LOGIN_COMMAND = "claude login";

let known = FALLBACK_LOGIN_COMMAND;

/** The last known login command. */
export function loginCommand(): string {
  return known;
}

/** Asks the core again (the installation may have changed) and answers the command. */
export async function refreshLoginCommand(): Promise<string> {
  try {
    known = await call("get_claude_login_command");
  } catch (e) {
    UiLog.warn("BYOK CHECK", "Failed to read the Claude login command: " + String(e));
  }
  return known;
}
