// The main window's log: a console line at the record's level, and the same
// record sent to the core's log file without waiting for it.
import { call } from "../shared/commands";
import type { LogLevel } from "../shared/commands";

const consoleOf: Record<LogLevel, (...data: unknown[]) => void> = {
  info: (...d) => console.log(...d),
  warn: (...d) => console.warn(...d),
  error: (...d) => console.error(...d),
};

function record(level: LogLevel, category: string, message: string, details?: unknown): void {
  const head = `=== ${category} ===`;
  if (details === undefined) consoleOf[level](head, message);
  else consoleOf[level](head, message, details);
  const log = details === undefined ? { level, category, message } : { level, category, message, details };
  call("log_to_terminal", { log }).catch((e) => console.error("Failed to log to terminal:", e));
}

export const UiLog = {
  info: (category: string, message: string, details?: unknown) => record("info", category, message, details),
  warn: (category: string, message: string, details?: unknown) => record("warn", category, message, details),
  error: (category: string, message: string, details?: unknown) => record("error", category, message, details),
};
