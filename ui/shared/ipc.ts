// The front end's only door to the native core: the page shim that the frame
// places into every page as window.__corvanta. Core commands are called through
// the typed `call` of commands.ts, events are heard and sent through the typed
// `listen` and `emit` below, the framework's plugin commands through `plugin`:
// all typed by contract.ts, generated from app-config/commands.json.
import { bytesAnswers, type EventName, type EventTable, type PageEventName, type PluginName, type PluginTable } from "./contract";

export { bytesAnswers, events } from "./contract";
export type { EventName, EventTable, PluginName, PluginTable } from "./contract";

export type UnlistenFn = () => void;

export interface CoreEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export interface CorvantaShim {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // A call whose answer nobody waits for: the core answers it at once rather
  // than behind the events it has queued. A stand-in shim may lack it.
  notify?(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // The binary path (absent where the page is not on the app's own origin):
  // the argument `name` travels as raw bytes, an answer of bytes comes back
  // as a Uint8Array.
  invokeBinary?(cmd: string, args: Record<string, unknown>, name?: string, bytes?: Uint8Array): Promise<unknown>;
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

// Bytes cross the bridge in one base64 text, {"$bytes": "..."}, instead of
// one decimal number per byte: a byte array argument is sent so, and an
// answer in that form is handed on as a Uint8Array.
type Base64Array = { toBase64?: () => string };
type Base64Ctor = { fromBase64?: (text: string) => Uint8Array };

export function bytesToWire(bytes: Uint8Array): { $bytes: string } {
  const own = (bytes as unknown as Base64Array).toBase64;
  if (typeof own === "function") return { $bytes: own.call(bytes) };
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000) as unknown as number[]);
  return { $bytes: btoa(binary) };
}

export function bytesFromWire(value: unknown): Uint8Array | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const keys = Object.keys(value);
  const text = (value as { $bytes?: unknown }).$bytes;
  if (keys.length !== 1 || typeof text !== "string") return undefined;
  const from = (Uint8Array as unknown as Base64Ctor).fromBase64;
  if (typeof from === "function") return from(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function withBytesAsWire(args: Record<string, unknown>, skip?: string): Record<string, unknown> {
  let sent = args;
  for (const [key, value] of Object.entries(args)) {
    if (key === skip || !(value instanceof Uint8Array)) continue;
    if (sent === args) sent = { ...args };
    sent[key] = bytesToWire(value);
  }
  if (skip !== undefined) {
    if (sent === args) sent = { ...args };
    delete sent[skip];
  }
  return sent;
}

// Resolves with the command's JSON answer; rejects with its error text (a
// plain string, as the core sends it). The commands that answer bytes, and
// every call with a byte array argument, take the binary path.
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shim();
  if (!s) return Promise.reject(missing);
  const bytes = Object.entries(args).find(([, value]) => value instanceof Uint8Array) as [string, Uint8Array] | undefined;
  if (s.invokeBinary && (bytes || bytesAnswers.has(cmd))) {
    return s
      .invokeBinary(cmd, withBytesAsWire(args, bytes?.[0]), bytes?.[0], bytes?.[1])
      .then((answer) => (answer instanceof Uint8Array ? answer : (bytesFromWire(answer) ?? answer)) as T);
  }
  return s.invoke(cmd, withBytesAsWire(args)).then((answer) => (bytesFromWire(answer) ?? answer) as T);
}

// A call sent without waiting for its answer (a page's log records): it
// settles when the core has taken it, and rejects with its error text. Not for
// byte arrays, and never ordered against the core's events.
export function notify(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  const s = shim();
  if (!s) return Promise.reject(missing);
  return (s.notify ?? s.invoke)(cmd, args).then(() => undefined);
}

export function listen<K extends EventName>(event: K, handler: (e: CoreEvent<EventTable[K]>) => void): Promise<UnlistenFn> {
  const s = shim();
  return s ? s.listen(event, handler as (e: CoreEvent<unknown>) => void) : Promise.reject(missing);
}

// Sends one of the pages' events to every window; an event without payload
// (null) may leave it out.
export function emit<K extends PageEventName>(
  event: K,
  ...payload: null extends EventTable[K] ? [payload?: EventTable[K]] : [payload: EventTable[K]]
): Promise<void> {
  const s = shim();
  return s ? s.emit(event, payload[0]) : Promise.reject(missing);
}

// The shim object itself, only to tell whether the page's bridge was replaced
// (tests install a new one); never to call it.
export function bridgeIdentity(): object | null {
  return shim() ?? null;
}

// The address under which a picked local image is shown.
export function convertFileSrc(path: string): string {
  const s = shim();
  if (!s) throw missing;
  return s.convertFileSrc(path);
}

// The operating system's name as the frame injected it ("linux", "macos",
// "windows"); never guessed from the browser's own data.
export function platformName(): string {
  return shim()?.os ?? "unknown";
}

// The framework's plugin commands that the pages use, typed by the contract's
// plugin table (the core refuses to start when the frame lacks one).
export function plugin<K extends PluginName>(
  cmd: K,
  ...args: Record<string, never> extends PluginTable[K]["args"] ? [args?: PluginTable[K]["args"]] : [args: PluginTable[K]["args"]]
): Promise<PluginTable[K]["result"]> {
  return invoke<PluginTable[K]["result"]>(cmd, (args[0] ?? {}) as Record<string, unknown>);
}
