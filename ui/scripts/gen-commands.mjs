// Writes the front end's side of the bridge contract app-config/commands.json:
// shared/contract.ts (the named types; every core command's arguments and
// answer; the events with their payloads and the table of their names; the
// commands that answer bytes; the framework's plugin commands the pages call)
// and shared/commands.ts (the typed `call`). contract.ts imports nothing, so
// that ipc.ts can build its typed listen, emit and plugin on it.
// Run before type checking, building and testing (see package.json).
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const contractPath = resolve(here, "../../app-config/commands.json");
const outPath = resolve(here, "../shared/commands.ts");
const contractOutPath = resolve(here, "../shared/contract.ts");

function fail(message) {
  console.error(`commands.json: ${message}`);
  process.exit(1);
}

const contract = JSON.parse(readFileSync(contractPath, "utf8"));
const identifier = /^[A-Za-z_][A-Za-z0-9_]*$/;
const types = contract.types ?? {};
const commands = contract.commands ?? {};
const events = contract.events ?? {};
const plugins = contract.plugins ?? {};
const banner = [
  "// Generated from app-config/commands.json by ui/scripts/gen-commands.mjs. Do not edit:",
  "// change the contract and build again.",
];

const lines = [...banner];
for (const [name, text] of Object.entries(types)) {
  if (!identifier.test(name)) fail(`type name ${JSON.stringify(name)} is not an identifier`);
  lines.push(`export type ${name} = ${text};`);
}
lines.push("", "export interface CommandTable {");
const names = Object.keys(commands).sort();
for (const name of names) {
  const c = commands[name];
  if (!/^[a-z][a-z0-9_]*$/.test(name)) fail(`command name ${JSON.stringify(name)} is not snake case`);
  if (typeof c.sync !== "boolean") fail(`${name}: "sync" must be true or false`);
  if (typeof c.result !== "string") fail(`${name}: "result" must be a type`);
  const args = Object.entries(c.args ?? {}).map(([key, type]) => {
    const optional = key.endsWith("?");
    const bare = optional ? key.slice(0, -1) : key;
    if (!identifier.test(bare)) fail(`${name}: argument ${JSON.stringify(key)} is not an identifier`);
    // An optional argument may be left out or sent as null.
    return optional ? `${bare}?: ${type} | null` : `${bare}: ${type}`;
  });
  const argType = args.length ? `{ ${args.join("; ")} }` : "Record<string, never>";
  lines.push(`  ${name}: { args: ${argType}; result: ${c.result} };`);
}
const bytes = names.filter((n) => commands[n].result === "Uint8Array");
lines.push(
  "}",
  "",
  "export type CommandName = keyof CommandTable;",
  "export type Args<K extends CommandName> = CommandTable[K][\"args\"];",
  "export type Result<K extends CommandName> = CommandTable[K][\"result\"];",
  "// The argument object may be left out when the command has no required argument.",
  "export type ArgList<K extends CommandName> = Record<string, never> extends Args<K> ? [args?: Args<K>] : [args: Args<K>];",
  "",
  `export const commandNames: readonly CommandName[] = ${JSON.stringify(names)};`,
  `export const syncCommands: readonly CommandName[] = ${JSON.stringify(names.filter((n) => commands[n].sync))};`,
  "// The commands whose answer is bytes: they take the bridge's binary path.",
  `export const bytesAnswers: ReadonlySet<string> = new Set<CommandName>(${JSON.stringify(bytes)});`,
  "",
);

// Events: name -> payload; a payload given as fields is an object of them.
const eventNames = Object.keys(events);
const keyOf = (name) =>
  name
    .split(/[^A-Za-z0-9]+/)
    .filter(Boolean)
    .map((part, i) => (i === 0 ? part : part[0].toUpperCase() + part.slice(1)))
    .join("");
const keys = new Map();
lines.push("// Each event's payload.", "export interface EventTable {");
for (const name of eventNames) {
  const e = events[name];
  if (!/^[a-z][a-z0-9:/-]*$/.test(name)) fail(`event name ${JSON.stringify(name)} has characters an event name may not have`);
  if (!["core", "frame", "page"].includes(e.from)) fail(`${name}: "from" must be core, frame or page`);
  const key = keyOf(name);
  if (keys.has(key)) fail(`events ${keys.get(key)} and ${name} have the same name in the table`);
  keys.set(key, name);
  let payload = e.payload;
  if (typeof payload === "object" && payload !== null) {
    const fields = Object.entries(payload).map(([field, type]) => {
      const optional = field.endsWith("?");
      const bare = optional ? field.slice(0, -1) : field;
      if (!identifier.test(bare)) fail(`${name}: field ${JSON.stringify(field)} is not an identifier`);
      return `${bare}${optional ? "?" : ""}: ${type}`;
    });
    payload = `{ ${fields.join("; ")} }`;
  } else if (typeof payload !== "string") fail(`${name}: "payload" must be a type or its fields`);
  lines.push(`  ${JSON.stringify(name)}: ${payload};`);
}
lines.push(
  "}",
  "",
  "export type EventName = keyof EventTable;",
  "// The events a page may send (the others come from the core or the frame).",
  `export type PageEventName = ${eventNames.filter((n) => events[n].from === "page").map((n) => JSON.stringify(n)).join(" | ") || "never"};`,
  "// The names to listen and send by.",
  "export const events = {",
  ...[...keys].map(([key, name]) => `  ${key}: ${JSON.stringify(name)},`),
  "} as const satisfies Record<string, EventName>;",
  "",
);

// The framework's plugin commands the pages call.
lines.push("export interface PluginTable {");
for (const name of Object.keys(plugins)) {
  const p = plugins[name];
  if (!/^[a-z-]+\|[a-z_]+$/.test(name)) fail(`plugin command ${JSON.stringify(name)} is not group|command`);
  if (typeof p.args !== "string" || typeof p.result !== "string") fail(`${name}: "args" and "result" must be types`);
  if (p.about) lines.push(`  // ${p.about}`);
  lines.push(`  ${JSON.stringify("plugin:" + name)}: { args: ${p.args}; result: ${p.result} };`);
}
lines.push("}", "", "export type PluginName = keyof PluginTable;", "");

const callLines = [
  ...banner,
  'import { invoke, notify as notifyCore } from "./ipc";',
  'import type { ArgList, CommandName, Result } from "./contract";',
  "",
  'export * from "./contract";',
  "",
  "// Calls one core command; resolves with its answer, rejects with its error text.",
  "export function call<K extends CommandName>(cmd: K, ...args: ArgList<K>): Promise<Result<K>> {",
  "  return invoke<Result<K>>(cmd, (args[0] ?? {}) as Record<string, unknown>);",
  "}",
  "",
  "// Calls one core command without waiting for its answer; rejects with its error text.",
  "export function notify<K extends CommandName>(cmd: K, ...args: ArgList<K>): Promise<void> {",
  "  return notifyCore(cmd, (args[0] ?? {}) as Record<string, unknown>);",
  "}",
  "",
];

// Written only when changed, so that an unchanged contract rebuilds nothing.
function writeIfChanged(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  let old = "";
  try {
    old = readFileSync(path, "utf8");
  } catch {
    // first generation
  }
  if (old !== text) writeFileSync(path, text);
}
writeIfChanged(contractOutPath, lines.join("\n"));
writeIfChanged(outPath, callLines.join("\n"));
