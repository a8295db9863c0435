// The page shim (src/platform/shim.js) in a stand-in window: every answer
// envelope must settle invoke exactly as parsing it would, whether or not it
// takes the short way for answers of bytes; the binary path's answers settle
// as the message path's, and what carries the key has no prototype that a
// page could have given a getter. Run by CTest with node.
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import assert from "node:assert/strict";

const source = readFileSync(new URL("../src/platform/shim.js", import.meta.url), "utf8")
  .replaceAll("__KEY__", JSON.stringify("0123456789abcdef0123456789abcdef"))
  .replaceAll("__OS__", JSON.stringify("linux"))
  .replaceAll("__ASSET_ORIGIN__", "asset://localhost")
  .replaceAll("__BRIDGE_URL__", JSON.stringify("corvanta-app://localhost/__bridge/call"));

let answer = "";
// When set, answers the message handler's posts instead of `answer`.
let held = null;
let fetched = null;
let response = () => new Response("");
const window = {
  fetch: (url, init) => ((fetched = { url, init }), Promise.resolve().then(() => response())),
  Response,
  Headers,
  Uint8Array,
  encodeURIComponent,
  location: { href: "corvanta-app://localhost/index.html" },
  webkit: { messageHandlers: { corvanta: { postMessage: (body) => (held ? held(body) : Promise.resolve(answer)) } } },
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

// An unawaited call is the same message with "awaited":false after the href,
// which the core reads there; its answer settles it as invoke's would.
{
  const bodies = [];
  held = (body) => (bodies.push(body), Promise.resolve(bodies.length === 2 ? '{"err":"bad log"}' : '{"ok":null}'));
  assert.equal(await shim.notify("log_to_terminal", { log: { message: "m" } }), null);
  await assert.rejects(shim.notify("log_to_terminal", {}), (e) => e === "bad log");
  await shim.invoke("log_to_terminal", {});
  held = null;
  const head = '{"key":"0123456789abcdef0123456789abcdef","href":"corvanta-app://localhost/index.html"';
  assert.deepEqual(bodies, [
    head + ',"awaited":false,"cmd":"log_to_terminal","args":{"log":{"message":"m"}}}',
    head + ',"awaited":false,"cmd":"log_to_terminal","args":{}}',
    head + ',"cmd":"log_to_terminal","args":{}}',
  ]);
  console.log("shim unawaited calls: marked after the href, settled as invoke's");
}

// The binary path.
const key = "0123456789abcdef0123456789abcdef";
const json = (status, text) => () => new Response(text, { status, headers: { "Content-Type": "application/json" } });
async function settleBinary(make, ...call) {
  response = make;
  try {
    return { ok: await shim.invokeBinary(...call) };
  } catch (e) {
    return { err: e };
  }
}
const every = Uint8Array.from({ length: 256 * 3 }, (_, i) => i % 256);
const binaryCases = [
  [() => new Response(every, { headers: { "Content-Type": "application/octet-stream" } }), { ok: Array.from(every) }],
  [() => new Response(new Uint8Array(0), { headers: { "Content-Type": "application/octet-stream" } }), { ok: [] }],
  [json(200, '{"ok":"new-id"}'), { ok: "new-id" }],
  [json(403, '{"err":"Calls are accepted only from the application\'s own top-level page"}'),
    { err: "Calls are accepted only from the application's own top-level page" }],
  [json(400, '{"err":"Command x not found"}'), { err: "Command x not found" }],
  [json(200, '{"err":"failed"}'), { err: "failed" }],
  [() => new Response("gone", { status: 500 }), { err: "The core answered with status 500" }],
  [() => { throw new TypeError("Load failed"); }, { err: "Load failed" }],
];
for (const [make, want] of binaryCases) {
  const got = await settleBinary(make, "extract_tool_zip", { toolName: "Zoë" }, "zipData", every);
  const seen = got.ok instanceof Uint8Array || (got.ok && got.ok.constructor && got.ok.constructor.name === "Uint8Array")
    ? { ok: Array.from(got.ok) } : got;
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), want);
}
assert.equal(fetched.url, "corvanta-app://localhost/__bridge/call");
assert.equal(Object.getPrototypeOf(fetched.init), null);
assert.equal(Object.getPrototypeOf(fetched.init.headers), null);
assert.equal(fetched.init.method, "POST");
assert.equal(fetched.init.body, every);
assert.deepEqual({ ...fetched.init.headers }, {
  "Corvanta-Key": key,
  "Corvanta-Href": encodeURIComponent("corvanta-app://localhost/index.html"),
  "Corvanta-Command": "extract_tool_zip",
  "Corvanta-Args": encodeURIComponent('{"toolName":"Zoë"}'),
  "Corvanta-Length": String(every.length),
  "Corvanta-Bytes": "zipData",
});
// Without bytes no body is sent; bytes that are no typed array are refused.
await settleBinary(json(200, '{"ok":null}'), "zip_tool_files", { toolId: "t" });
assert.equal("body" in fetched.init, false);
assert.equal("Corvanta-Bytes" in fetched.init.headers, false);
assert.match((await settleBinary(json(200, "{}"), "x", {}, "data", [1, 2])).err, /^invalid arguments: /);
console.log(`shim binary path: ${binaryCases.length} answers settle as the message path's`);

// The core's answer to a listen settles in a task of its own, so events it
// sent after that answer can reach the page first: they still reach the
// listener, once, in order, and only those addressed to it.
{
  let answerListen;
  held = () => new Promise((resolve) => (answerListen = resolve));
  const seen = [];
  const listening = shim.listen("tool:changed", (e) => seen.push(e.payload));
  held = null;
  shim.__batch([["tool:changed", [7], "first"], ["other", [7], "not this event"], ["tool:changed", [8], "another listener's"]]);
  shim.__batch([["tool:changed", [8, 7], "second"]]);
  assert.deepEqual(seen, []);
  answerListen('{"ok":7}');
  const unlisten = await listening;
  assert.deepEqual(seen, ["first", "second"]);
  shim.__batch([["tool:changed", [7], "third"]]);
  assert.deepEqual(seen, ["first", "second", "third"]);
  unlisten();
  shim.__batch([["tool:changed", [7], "after unlisten"]]);
  assert.deepEqual(seen, ["first", "second", "third"]);
  // A refused listen keeps nothing and calls nothing.
  held = () => Promise.resolve('{"err":"denied"}');
  const refused = [];
  const failing = shim.listen("tool:changed", (e) => refused.push(e.payload));
  shim.__batch([["tool:changed", [9], "early"]]);
  await assert.rejects(failing);
  held = null;
  shim.__batch([["tool:changed", [9], "late"]]);
  assert.deepEqual(refused, []);
  console.log("shim listeners: events that overtake the listen's answer reach their listener");
}
