// The main window's log: a console line at the record's level, and the same
// record sent to the core's log file without waiting for it.
//
// A run logs a line per stream message; one bridge call each cost the chat
// most of its drawing time. Records are therefore queued and sent together,
// in the order written, at the next frame (or after a short wait when no
// frame comes, as in a hidden window), at once when many are waiting, and
// before the page goes away. A single record goes as `log`, several as `logs`.
import { call } from "../shared/commands";
import type { LogLevel, LogMessage } from "../shared/commands";

const consoleOf: Record<LogLevel, (...data: unknown[]) => void> = {
  info: (...d) => console.log(...d),
  warn: (...d) => console.warn(...d),
  error: (...d) => console.error(...d),
};

/** Records waiting beyond this many are sent at once. */
export const LOG_BATCH_MAX = 256;
/** The longest a record waits when no frame is drawn. */
const LOG_WAIT_MS = 100;

let queued: LogMessage[] = [];
let frame: number | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;

function send(records: LogMessage[]): void {
  const args = records.length === 1 ? { log: records[0] } : { logs: records };
  call("log_to_terminal", args).catch((e) => console.error("Failed to log to terminal:", e));
}

/** Sends every queued record now, in one call. */
export function flushUiLog(): void {
  if (frame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
  if (timer !== null) clearTimeout(timer);
  frame = null;
  timer = null;
  if (queued.length === 0) return;
  const records = queued;
  queued = [];
  send(records);
}

function queue(log: LogMessage): void {
  queued.push(log);
  if (queued.length >= LOG_BATCH_MAX) return flushUiLog();
  if (timer !== null) return;
  timer = setTimeout(flushUiLog, LOG_WAIT_MS);
  if (typeof requestAnimationFrame === "function") frame = requestAnimationFrame(flushUiLog);
}

if (typeof window !== "undefined") window.addEventListener("pagehide", flushUiLog);

function record(level: LogLevel, category: string, message: string, details?: unknown): void {
  const head = `=== ${category} ===`;
  if (details === undefined) consoleOf[level](head, message);
  else consoleOf[level](head, message, details);
  queue(details === undefined ? { level, category, message } : { level, category, message, details });
}

export const UiLog = {
  info: (category: string, message: string, details?: unknown) => record("info", category, message, details),
  warn: (category: string, message: string, details?: unknown) => record("warn", category, message, details),
  error: (category: string, message: string, details?: unknown) => record("error", category, message, details),
};
