// The front end's only door to the native core. Tests replace this module.

export type UnlistenFn = () => void;

export interface CoreEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface CorvantaShim {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: CoreEvent<unknown>) => void): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
  convertFileSrc(path: string): string;
  os: string;
}

declare global {
  interface Window {
    __corvanta?: CorvantaShim;
  }
}

function shim(): CorvantaShim {
  const s = window.__corvanta;
  if (!s) throw "The native bridge is not available";
  return s;
}

// Resolves with the command's JSON answer; rejects with its error text.
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return shim().invoke(cmd, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (e: CoreEvent<T>) => void): Promise<UnlistenFn> {
  return shim().listen(event, handler as (e: CoreEvent<unknown>) => void);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return shim().emit(event, payload);
}

export function convertFileSrc(path: string): string {
  return shim().convertFileSrc(path);
}

export function platformName(): string {
  return window.__corvanta?.os ?? "unknown";
}
