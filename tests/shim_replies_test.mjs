// The page shim (src/platform/shim.js) in a stand-in window: every answer
// envelope must settle invoke exactly as parsing it would, whether or not it
// takes the short way for answers of bytes. Run by CTest with node.
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import assert from "node:assert/strict";

const source = readFileSync(new URL("../src/platform/shim.js", import.meta.url), "utf8")
  .replaceAll("__KEY__", JSON.stringify("0123456789abcdef0123456789abcdef"))
  .replaceAll("__OS__", JSON.stringify("linux"))
  .replaceAll("__ASSET_ORIGIN__", "asset://localhost");

let answer = "";
const window = {
  location: { href: "corvanta-app://localhost/index.html" },
  webkit: { messageHandlers: { corvanta: { postMessage: () => Promise.resolve(answer) } } },
};
window.top = window;
Object.defineProperty(window, "length", { get: () => 0 });
const document = { addEventListener() {} };
runInNewContext(source, { window, document, Promise, JSON, Object, Reflect, String, Map, console });
const shim = window.__corvanta;

async function settle(text) {
  answer = text;
  try {
    return { ok: await shim.invoke("any_command", {}) };
  } catch (e) {
    return { err: e };
  }
}

const b64 = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 89 + 7) % 256)).toString("base64");
const cases = [
  '{"ok":{"$bytes":"' + b64 + '"}}',
  '{"ok":{"$bytes":""}}',
  '{"ok":{"$bytes":"AAE="}}',
  '{"ok":{"$bytes":"a\\nb"}}', // an escape: only parsing reads it right
  '{"ok":{"$bytes":"a\\"b"}}',
  '{"ok":{"$bytes":"x","n":1}}',
  '{"ok":{"$bytes":7}}',
  '{"ok":"{\\"$bytes\\":\\"AAE=\\"}"}',
  '{"ok":[{"$bytes":"AAE="}]}',
  '{"ok":null}',
  '{"ok":"Zoë"}',
  '{"err":"Command x not found"}',
];
for (const text of cases) {
  const expected = JSON.parse(text);
  const got = await settle(text);
  // The shim's objects come from another realm: compared by their JSON.
  const want = "ok" in expected ? { ok: expected.ok } : { err: expected.err };
  assert.ok(JSON.stringify(got) === JSON.stringify(want), text.slice(0, 60));
}
console.log(`shim replies: ${cases.length} envelopes settle as parsed`);
