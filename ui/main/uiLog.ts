// The main window's log: a console line at the record's level, and the same
// record sent to the core's log file without waiting for it.
//
// A run logs a line per stream message. One bridge call each cost the chat
// most of its drawing time, and one console call each costs the engine a
// recorded call stack per record. Records are therefore queued and written
// together, in the order written: info records within LOG_WAIT_MS, a warning
// or an error (and what waits before it) at the next frame (or after that
// wait when no frame comes, as in a hidden window), everything at once when
// many are waiting, and before the page goes away. Each flush is one console
// call (at the most severe level of the batch, a line per record) and one
// bridge call. A single record goes as `log`, several as `logs`. Even a call
// a frame cost the core more per streamed message than the message itself,
// hence the wait for info records. The call is unawaited: its answer would
// otherwise wait in the core's queue and take the events there along early.
import { notify } from "../shared/commands";
import type { LogLevel, LogMessage } from "../shared/commands";

const consoleOf: Record<LogLevel, (...data: unknown[]) => void> = {
  info: (...d) => console.log(...d),
  warn: (...d) => console.warn(...d),
  error: (...d) => console.error(...d),
};
const SEVERITY: Record<LogLevel, number> = { info: 0, warn: 1, error: 2 };

/** Records waiting beyond this many are sent at once. */
export const LOG_BATCH_MAX = 256;
/** The longest an info record waits, and a warning or error when no frame is drawn. */
export const LOG_WAIT_MS = 100;

let queued: LogMessage[] = [];
let frame: number | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;

function send(records: LogMessage[]): void {
  const args = records.length === 1 ? { log: records[0] } : { logs: records };
  notify("log_to_terminal", args).catch((e) => console.error("Failed to log to terminal:", e));
}

function detailsText(details: unknown): string {
  if (typeof details === "string") return details;
  if (details instanceof Error) return details.stack ?? String(details);
  try {
    return JSON.stringify(details) ?? String(details);
  } catch {
    return String(details); // a cycle or a bigint
  }
}

/** One record's console line: its category, its message and its details. */
export function consoleLine(r: LogMessage): string {
  const line = `=== ${r.category} === ${r.message}`;
  return r.details === undefined ? line : line + " " + detailsText(r.details);
}

function writeConsole(records: LogMessage[]): void {
  let level: LogLevel = "info";
  for (const r of records) if (SEVERITY[r.level] > SEVERITY[level]) level = r.level;
  consoleOf[level](records.map(consoleLine).join("\n"));
}

/** Writes every queued record now: one console call and one bridge call. */
export function flushUiLog(): void {
  if (frame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
  if (timer !== null) clearTimeout(timer);
  frame = null;
  timer = null;
  if (queued.length === 0) return;
  const records = queued;
  queued = [];
  writeConsole(records);
  send(records);
}

function queue(log: LogMessage): void {
  queued.push(log);
  if (queued.length >= LOG_BATCH_MAX) return flushUiLog();
  if (timer === null) timer = setTimeout(flushUiLog, LOG_WAIT_MS);
  if (log.level !== "info" && frame === null && typeof requestAnimationFrame === "function") frame = requestAnimationFrame(flushUiLog);
}

if (typeof window !== "undefined") window.addEventListener("pagehide", flushUiLog);

function record(level: LogLevel, category: string, message: string, details?: unknown): void {
  queue(details === undefined ? { level, category, message } : { level, category, message, details });
}

export const UiLog = {
  info: (category: string, message: string, details?: unknown) => record("info", category, message, details),
  warn: (category: string, message: string, details?: unknown) => record("warn", category, message, details),
  error: (category: string, message: string, details?: unknown) => record("error", category, message, details),
};
