// Writes shared/commands.ts from the command contract app-config/commands.json:
// the argument and answer types of every core command and the typed `call`.
// Run before type checking, building and testing (see package.json).
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const contractPath = resolve(here, "../../app-config/commands.json");
const outPath = resolve(here, "../shared/commands.ts");

function fail(message) {
  console.error(`commands.json: ${message}`);
  process.exit(1);
}

const contract = JSON.parse(readFileSync(contractPath, "utf8"));
const identifier = /^[A-Za-z_][A-Za-z0-9_]*$/;
const types = contract.types ?? {};
const commands = contract.commands ?? {};

const lines = [
  "// Generated from app-config/commands.json by ui/scripts/gen-commands.mjs. Do not edit:",
  "// change the contract and build again.",
  'import { invoke } from "./ipc";',
  "",
];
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
  "",
  "// Calls one core command; resolves with its answer, rejects with its error text.",
  "export function call<K extends CommandName>(cmd: K, ...args: ArgList<K>): Promise<Result<K>> {",
  "  return invoke<Result<K>>(cmd, (args[0] ?? {}) as Record<string, unknown>);",
  "}",
  "",
);
mkdirSync(dirname(outPath), { recursive: true });
const text = lines.join("\n");
let old = "";
try {
  old = readFileSync(outPath, "utf8");
} catch {
  // first generation
}
if (old !== text) writeFileSync(outPath, text);
