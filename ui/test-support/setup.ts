// Common set-up of the unit tests: a fresh fake bridge per test, the window's
// modules reset as a newly loaded window would have them, and the console
// captured so tests can read the texts of failed actions.
import { afterEach, vi } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { useStore, initialState } from "../main/app/store";
import { resetStoreFileHandle } from "../shared/storeFile";
import { resetApiBaseUrl } from "../shared/apiBase";
import { FakeBridge, credentialsScript, storeFileScript, type Script } from "./fakeBridge";

export interface Rig {
  bridge: FakeBridge;
  file: Record<string, unknown>;
  credentials: { value: string | null };
  errors: unknown[][];
  logs: unknown[][];
  warnings: unknown[][];
}

// Installs a bridge answering from script, over an in-memory store file and
// credential entry.
export function rig(script: Script = {}, opts: { file?: Record<string, unknown>; tokens?: unknown; os?: string } = {}): Rig {
  const store = storeFileScript(opts.file);
  const creds = credentialsScript(
    opts.tokens === undefined ? null : typeof opts.tokens === "string" ? opts.tokens : JSON.stringify(opts.tokens),
  );
  const bridge = new FakeBridge({ ...store.script, ...creds.script, ...script }, opts.os ?? "linux").install(window);
  resetStoreFileHandle();
  resetApiBaseUrl();
  useStore.setState(initialState());
  const errors: unknown[][] = [];
  const logs: unknown[][] = [];
  const warnings: unknown[][] = [];
  vi.spyOn(console, "error").mockImplementation((...a) => void errors.push(a));
  vi.spyOn(console, "log").mockImplementation((...a) => void logs.push(a));
  vi.spyOn(console, "warn").mockImplementation((...a) => void warnings.push(a));
  return { bridge, file: store.data, credentials: creds.entry, errors, logs, warnings };
}

// waitFor and findBy wait for their condition as long as a test may run.
configure({ asyncUtilTimeout: 110_000 });

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});
