// Turns a failed start of an agent run into a readable notice.
import { labelledErrorText } from "../../shared/errorText";
import { loginCommand } from "./loginCommand";
import type { ClaudeStreamMessage, RunErrorInfo, SessionEndedPayload } from "./streamTypes";

const byokAuthHelp = (login: string) => [
  "Please authenticate Claude Code in your terminal:",
  '• Run "' + login + '" to use your Claude subscription',
  "• Set the ANTHROPIC_API_KEY environment variable",
  "• Configure Claude's auth.json file",
].join("\n");

const has = (text: string, words: string[]) => words.some((w) => text.includes(w));

// A failed BYOK login: the older program's words, and the texts that today's
// program ends a run with when it has no login ("Not logged in · Please run
// /login") or its key is refused ("Invalid API key · Fix external API key").
const BYOK_AUTH = ["401", "Unauthorized", "UNAUTHORIZED", "authentication", "ANTHROPIC_API_KEY", "Not logged in", "Invalid API key"];

// The agent's texts are a cause and its advice, joined by " · ". Advice that
// names one of its slash commands cannot be followed here (the agent runs
// without a terminal of its own), so it is left out; the notice's help says
// what to do instead.
const SLASH_COMMAND = /(^|\s)\/[a-z][\w-]*(?=$|[\s.,;:!?)])/;
export function withoutSlashAdvice(text: string): string {
  const parts = text.split(" · ");
  const kept = parts.filter((p, i) => i === 0 || !SLASH_COMMAND.test(p));
  return kept.join(" · ");
}

/**
 * A refusal of a service whose body is a JSON record with a message ("…
 * returned error 501 Not Implemented: {"message":"…"}") reads with that
 * message in place of the record; any other text stays as it is.
 */
export function withServiceMessage(text: string): string {
  const at = text.indexOf(": {");
  if (at < 0) return text;
  try {
    const body: unknown = JSON.parse(text.slice(at + 2));
    const message = body && typeof body === "object" ? (body as { message?: unknown }).message : undefined;
    if (typeof message === "string" && message.trim() !== "") return text.slice(0, at + 2) + message;
  } catch {
    // Not a record after all.
  }
  return text;
}

/** login: the installation's login command (by default the last one the core named). */
export function describeRunError(error: unknown, mode: string, login: string = loginCommand()): RunErrorInfo {
  const text = labelledErrorText(error);
  if (mode === "byok") {
    if (has(text, BYOK_AUTH))
      return { message: "Claude authentication failed", helpText: byokAuthHelp(login), action: { label: "View Setup Instructions" } };
    if (has(text, ["Claude Code not found", "claude binary"]))
      return {
        message: "Claude Code not installed",
        helpText: "Claude Code needs to be installed for BYOK mode to work.",
        action: { label: "Installation Guide" },
      };
    return { message: "Claude Code error", helpText: text, action: { label: "View Documentation" } };
  }
  if (has(text, ["TOKEN_EXPIRED", "401", "UNAUTHORIZED", "NOT_AUTHENTICATED"])) {
    const expired = text.includes("TOKEN_EXPIRED");
    return {
      message: expired ? "Authentication expired" : "Not logged in",
      helpText: expired ? "Your session has expired. Please log in again to continue." : "Please log in to use Managed mode.",
      action: { label: "Log In" },
    };
  }
  return { message: "Service error", helpText: withServiceMessage(text) };
}

export function formatRunError(info: RunErrorInfo): string {
  let out = "❌ " + info.message;
  if (info.helpText) out += "\n\n" + info.helpText;
  if (info.action) out += "\n\n💡 " + info.action.label;
  return out;
}

/**
 * The notice of a run that failed after it started: the notice of a failed
 * start, always holding the agent's own text.
 */
export function formatRunFailure(failure: string, mode: string, login: string = loginCommand()): string {
  const text = withoutSlashAdvice(failure);
  const info = describeRunError(text, mode, login);
  const own = withServiceMessage(text);
  if (!info.helpText?.includes(own)) info.helpText = info.helpText ? own + "\n\n" + info.helpText : own;
  return formatRunError(info);
}

/**
 * Why a run failed, as the agent or its exit said it, or null for a run that
 * ended well: a result marked as an error, an exit without a result, or an
 * exit that was not a success.
 */
export function runFailure(list: readonly ClaudeStreamMessage[], ended: Partial<SessionEndedPayload>): string | null {
  let result: Extract<ClaudeStreamMessage, { type: "result" }> | undefined;
  for (const m of list) if (m.type === "result") result = m;
  const own = typeof result?.content === "string" && result.content.trim() !== "" ? result.content : undefined;
  if (result?.is_error === true) return own ?? exitText(ended);
  if (ended.success === true) return result ? null : "Claude Code ended without a result";
  return exitText(ended);
}

function exitText(ended: { exit_code?: unknown; error?: unknown }): string {
  if (typeof ended.error === "string" && ended.error !== "") return ended.error;
  if (typeof ended.exit_code === "number") return "Claude Code exited with code " + ended.exit_code;
  return "Claude Code was stopped before it finished";
}
