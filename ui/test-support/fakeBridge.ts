// A stand-in for the frame's page shim in tests: it records every call and
// answers from a script typed by the bridge contract's commands and plugin
// commands. Unit tests install it as window.__corvanta; the browser
// tests route the pages' calls to it through Playwright.
import type { Args, CommandName, Result } from "../shared/commands";
import type { CoreEvent, CorvantaShim, PluginName, PluginTable, UnlistenFn } from "../shared/ipc";

export type Name = CommandName | PluginName;
export type ArgsOf<K extends Name> = K extends CommandName ? Args<K> : K extends PluginName ? PluginTable[K]["args"] : never;
export type ResultOf<K extends Name> = K extends CommandName
  ? Result<K>
  : K extends PluginName
    ? PluginTable[K]["result"]
    : never;

// A scripted failure: the call rejects with this text, as the core's do.
export interface Failure {
  readonly __fail: string;
}
export function fail(text: string): Failure {
  return { __fail: text };
}

export type Handler<K extends Name> = (args: ArgsOf<K>, bridge: FakeBridge) => ResultOf<K> | Failure | Promise<ResultOf<K> | Failure>;
// A fixed answer, a failure, a handler, or a sequence of those used one per call
// (the last one repeats).
export type Answer<K extends Name> = ResultOf<K> | Failure | Handler<K> | Sequence<K>;
export interface Sequence<K extends Name> {
  readonly __sequence: Answer<K>[];
}
export function sequence<K extends Name>(...answers: Answer<K>[]): Sequence<K> {
  return { __sequence: answers };
}

export type Script = { [K in Name]?: Answer<K> };

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
  /** Set for a call sent without waiting for its answer (the shim's notify). */
  awaited?: false;
}

function isFailure(v: unknown): v is Failure {
  return typeof v === "object" && v !== null && "__fail" in v;
}
function isSequence(v: unknown): v is Sequence<Name> {
  return typeof v === "object" && v !== null && "__sequence" in v;
}

export class FakeBridge {
  readonly calls: RecordedCall[] = [];
  readonly emitted: { event: string; payload: unknown }[] = [];
  private script: Script;
  private used = new Map<string, number>();
  private listeners = new Map<number, { event: string; handler: (e: CoreEvent<unknown>) => void }>();
  private nextId = 1;
  // Extra deliveries, for example to pages in a browser.
  readonly deliveryHooks: ((event: string, payload: unknown) => void)[] = [];

  constructor(script: Script = {}, readonly os = "linux") {
    this.script = { ...script };
  }

  // Replaces the answers of some names.
  answer(more: Script): this {
    Object.assign(this.script, more);
    for (const k of Object.keys(more)) this.used.delete(k);
    return this;
  }

  callsOf<K extends Name>(cmd: K): ArgsOf<K>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args as ArgsOf<K>);
  }

  // The log records the page sent, in order, whether one a call or several.
  loggedRecords(): NonNullable<ArgsOf<"log_to_terminal">["log"]>[] {
    return this.callsOf("log_to_terminal").flatMap((c) => c.logs ?? (c.log ? [c.log] : []));
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  // Answers one call: the envelope the frame would send.
  async handle(cmd: string, args: Record<string, unknown> = {}, awaited = true): Promise<{ ok: unknown } | { err: string }> {
    // A copy as the frame gets it: JSON, with unset values left out.
    const sent = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    this.calls.push(awaited ? { cmd, args: sent } : { cmd, args: sent, awaited: false });
    if (cmd === "plugin:event|emit") {
      this.deliver(String(sent.event), sent.payload ?? null);
      return { ok: null };
    }
    if (cmd === "plugin:event|listen") return { ok: this.nextId++ };
    if (cmd === "plugin:event|unlisten") return { ok: null };
    let answer = (this.script as Record<string, unknown>)[cmd];
    if (answer === undefined) return { err: `No answer scripted for ${cmd}` };
    if (isSequence(answer)) {
      const n = this.used.get(cmd) ?? 0;
      this.used.set(cmd, n + 1);
      const list = answer.__sequence;
      answer = list[Math.min(n, list.length - 1)];
    }
    try {
      const value = typeof answer === "function" ? await (answer as Handler<Name>)(sent as never, this) : answer;
      if (isFailure(value)) return { err: value.__fail };
      return { ok: value === undefined ? null : value };
    } catch (e) {
      return { err: String(e) };
    }
  }

  // Sends an event to every listener, as the core's events arrive.
  deliver(event: string, payload: unknown): void {
    this.emitted.push({ event, payload });
    for (const [id, l] of this.listeners) if (l.event === event) l.handler({ event, id, payload });
    for (const hook of this.deliveryHooks) hook(event, payload);
  }

  listening(event: string): number {
    let n = 0;
    for (const l of this.listeners.values()) if (l.event === event) n++;
    return n;
  }

  // The object a page sees as window.__corvanta.
  shim(): CorvantaShim {
    return {
      invoke: async (cmd, args) => {
        const r = await this.handle(cmd, args);
        if ("err" in r) throw r.err;
        return r.ok;
      },
      notify: async (cmd, args) => {
        const r = await this.handle(cmd, args, false);
        if ("err" in r) throw r.err;
        return r.ok;
      },
      listen: async (event, handler): Promise<UnlistenFn> => {
        const r = await this.handle("plugin:event|listen", { event });
        const id = "ok" in r ? (r.ok as number) : this.nextId++;
        this.listeners.set(id, { event, handler });
        return () => {
          this.listeners.delete(id);
        };
      },
      emit: async (event, payload) => {
        const r = await this.handle("plugin:event|emit", { event, payload: payload ?? null });
        if ("err" in r) throw r.err;
      },
      convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(path),
      os: this.os,
    };
  }

  install(target: { __corvanta?: CorvantaShim } = globalThis.window): this {
    Object.defineProperty(target, "__corvanta", { value: this.shim(), configurable: true, writable: true });
    return this;
  }
}

// An in-memory store file behind the store plugin, with the frame's semantics
// of get (value, present), set, save and the atomic update of one entry.
export function storeFileScript(initial: Record<string, unknown> = {}): { script: Script; data: Record<string, unknown> } {
  const data: Record<string, unknown> = structuredClone(initial);
  const asMap = (key: string): Record<string, unknown> => {
    const v = data[key];
    return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  };
  const script: Script = {
    "plugin:store|load": 1,
    "plugin:store|get": ({ key }) => [key in data ? data[key] : null, key in data],
    "plugin:store|set": ({ key, value }) => {
      data[key] = value;
      return null;
    },
    "plugin:store|save": null,
    "plugin:store|update": (args: ArgsOf<"plugin:store|update">) => {
      const map = { ...asMap(args.key) };
      const old = map[args.entry];
      const base = (typeof old === "object" && old !== null && !Array.isArray(old) ? old : {}) as Record<string, unknown>;
      let answer: unknown = null;
      if ("default" in args) {
        if (old === undefined || old === null || old === "") map[args.entry] = args.default;
        answer = map[args.entry];
      } else if ("delete" in args) delete map[args.entry];
      else if ("toggle" in args) {
        answer = !(typeof base[args.toggle] === "boolean" ? base[args.toggle] : true);
        map[args.entry] = { ...base, [args.toggle]: answer };
      } else map[args.entry] = { ...base, ...args.merge };
      data[args.key] = map;
      return answer;
    },
  };
  return { script, data };
}

// The credential store's one entry.
export function credentialsScript(initial: string | null = null): { script: Script; entry: { value: string | null } } {
  const entry = { value: initial };
  const script: Script = {
    "plugin:credentials|get": () => entry.value,
    "plugin:credentials|set": ({ value }) => {
      entry.value = value;
      return null;
    },
    "plugin:credentials|delete": () => {
      entry.value = null;
      return null;
    },
  };
  return { script, entry };
}
