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

const missing = "The native bridge is not available";

function shim(): CorvantaShim | undefined {
  return typeof window === "undefined" ? undefined : window.__corvanta;
}

// Resolves with the command's JSON answer; rejects with its error text.
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shim();
  return s ? (s.invoke(cmd, args) as Promise<T>) : Promise.reject(missing);
}

export function listen<T>(event: string, handler: (e: CoreEvent<T>) => void): Promise<UnlistenFn> {
  const s = shim();
  return s ? s.listen(event, handler as (e: CoreEvent<unknown>) => void) : Promise.reject(missing);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  const s = shim();
  return s ? s.emit(event, payload) : Promise.reject(missing);
}

// The address under which a picked local image is shown.
export function convertFileSrc(path: string): string {
  const s = shim();
  if (!s) throw missing;
  return s.convertFileSrc(path);
}

export function platformName(): string {
  return window.__corvanta?.os ?? "unknown";
}
