import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { bytesAnswers, bytesFromWire, bytesToWire, emit, events, invoke, listen, notify, platformName, plugin } from "./ipc";
import { call, commandNames, syncCommands } from "./commands";
import { FakeBridge, fail } from "../test-support/fakeBridge";

describe("ipc", () => {
  it("passes the error text of a refused call through unchanged", async () => {
    new FakeBridge({ "plugin:app|version": fail("Command plugin:app|version not allowed by ACL") }, "macos").install(window);
    await expect(plugin("plugin:app|version")).rejects.toBe("Command plugin:app|version not allowed by ACL");
    expect(platformName()).toBe("macos");
  });

  it("rejects with a text when the bridge is missing", async () => {
    delete (window as { __corvanta?: unknown }).__corvanta;
    await expect(invoke("get_api_base_url")).rejects.toBe("The native bridge is not available");
    await expect(call("get_api_base_url")).rejects.toBe("The native bridge is not available");
    expect(platformName()).toBe("unknown");
  });

  it("takes the OS name from the frame, not from the browser's own data", () => {
    Object.defineProperty(window.navigator, "userAgent", { value: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Darwin", configurable: true });
    new FakeBridge({}, "linux").install(window);
    expect(platformName()).toBe("linux");
  });

  it("sends an unawaited call through the shim's notify, or its invoke where the shim has none", async () => {
    const bridge = new FakeBridge({ log_to_terminal: null, get_api_base_url: fail("refused") }).install(window);
    await expect(notify("log_to_terminal", { log: { level: "info", category: "C", message: "m" } })).resolves.toBeUndefined();
    await expect(notify("get_api_base_url")).rejects.toBe("refused");
    expect(bridge.calls.map((c) => [c.cmd, c.awaited])).toEqual([
      ["log_to_terminal", false],
      ["get_api_base_url", false],
    ]);
    const older = new FakeBridge({ log_to_terminal: null });
    const { invoke: only, listen: l, emit: e, convertFileSrc, os } = older.shim();
    window.__corvanta = { invoke: only, listen: l, emit: e, convertFileSrc, os };
    await expect(notify("log_to_terminal", { log: { level: "info", category: "C", message: "m" } })).resolves.toBeUndefined();
    expect(older.calls.map((c) => [c.cmd, c.awaited])).toEqual([["log_to_terminal", undefined]]);
  });

  it("sends the named arguments and leaves unset ones out", async () => {
    const bridge = new FakeBridge({ install_loader: null, execute_claude_code: null }).install(window);
    await call("install_loader", { software: "blender", version: null });
    await call("execute_claude_code", { workspaceId: "w", projectPath: "/p", prompt: "hi", accessToken: undefined });
    expect(bridge.calls).toEqual([
      { cmd: "install_loader", args: { software: "blender", version: null } },
      { cmd: "execute_claude_code", args: { workspaceId: "w", projectPath: "/p", prompt: "hi" } },
    ]);
  });
});

describe("bytes over the bridge", () => {
  const every = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 167 + 13) % 256);

  it("round-trips every byte through the base64 form", () => {
    for (const n of [0, 1, 2, 3, 65536 * 2 + 5]) {
      const data = every(n);
      const wire = bytesToWire(data);
      expect(typeof wire.$bytes).toBe("string");
      expect(Array.from(bytesFromWire(JSON.parse(JSON.stringify(wire))) ?? [])).toEqual(Array.from(data));
    }
    for (const other of [null, [1, 2], { $bytes: 1 }, { $bytes: "AA==", more: 1 }, "AA=="]) expect(bytesFromWire(other)).toBeUndefined();
  });

  it("sends byte arrays in that form and hands such answers on as bytes", async () => {
    const data = every(1000);
    const bridge = new FakeBridge({
      extract_tool_zip: "new-id",
      zip_tool_files: bytesToWire(data) as never,
    }).install(window);
    await expect(call("extract_tool_zip", { zipData: data, softwareType: "blender", toolName: "T" })).resolves.toBe("new-id");
    const sent = bridge.calls[0].args as { zipData: unknown; toolName: string };
    expect(sent.zipData).toEqual(bytesToWire(data));
    expect(sent.toolName).toBe("T");
    const answer = await call("zip_tool_files", { toolId: "t" });
    expect(answer).toBeInstanceOf(Uint8Array);
    expect(Array.from(answer)).toEqual(Array.from(data));
    // An array of numbers is still sent as it is.
    await call("extract_tool_zip", { zipData: [1, 2], softwareType: "blender", toolName: "T" });
    expect((bridge.calls[2].args as { zipData: unknown }).zipData).toEqual([1, 2]);
  });
});

describe("bytes over the binary path", () => {
  type Sent = { via: string; cmd: string; args: Record<string, unknown>; name?: string; bytes?: Uint8Array };
  // A shim with the binary entry: it records what each entry was given and
  // answers from the table.
  function binaryShim(answers: Record<string, unknown>) {
    const sent: Sent[] = [];
    const answer = (cmd: string) => (cmd in answers ? Promise.resolve(answers[cmd]) : Promise.reject("Command " + cmd + " not found"));
    window.__corvanta = {
      invoke: (cmd, args = {}) => (sent.push({ via: "message", cmd, args }), answer(cmd)),
      invokeBinary: (cmd, args, name, bytes) => (sent.push({ via: "binary", cmd, args, name, bytes }), answer(cmd)),
      listen: () => Promise.resolve(() => {}),
      emit: () => Promise.resolve(),
      convertFileSrc: (p) => p,
      os: "linux",
    };
    return sent;
  }
  const data = Uint8Array.from({ length: 700 }, (_, i) => (i * 31) % 256);

  it("sends a byte array as the body and hands a bytes answer on unchanged", async () => {
    const sent = binaryShim({ extract_tool_zip: "new-id", zip_tool_files: data, get_api_base_url: "x" });
    await expect(invoke("extract_tool_zip", { zipData: data, softwareType: "blender", toolName: "T" })).resolves.toBe("new-id");
    await expect(invoke("zip_tool_files", { toolId: "t" })).resolves.toBe(data);
    await expect(invoke("get_api_base_url")).resolves.toBe("x");
    expect(sent).toEqual([
      { via: "binary", cmd: "extract_tool_zip", args: { softwareType: "blender", toolName: "T" }, name: "zipData", bytes: data },
      { via: "binary", cmd: "zip_tool_files", args: { toolId: "t" }, name: undefined, bytes: undefined },
      { via: "message", cmd: "get_api_base_url", args: {} },
    ]);
  });

  it("sends a second byte array in the base64 form and rejects as the message path does", async () => {
    const sent = binaryShim({ two: bytesToWire(data) });
    const got = await invoke<Uint8Array>("two", { a: data, b: data.subarray(0, 3) });
    expect(Array.from(got)).toEqual(Array.from(data));
    expect(sent[0].name).toBe("a");
    expect(sent[0].args).toEqual({ b: bytesToWire(data.subarray(0, 3)) });
    await expect(invoke("missing", { a: data })).rejects.toBe("Command missing not found");
  });

  it("knows every command of the contract that answers bytes", () => {
    const contract = JSON.parse(readFileSync(resolve(__dirname, "../../app-config/commands.json"), "utf8"));
    const names = Object.keys(contract.commands).filter((n) => contract.commands[n].result === "Uint8Array");
    expect([...bytesAnswers].sort()).toEqual(names.sort());
  });
});

describe("the generated command table", () => {
  it("holds every command of the contract and its synchronous set", () => {
    const contract = JSON.parse(readFileSync(resolve(__dirname, "../../app-config/commands.json"), "utf8"));
    const names = Object.keys(contract.commands).sort();
    expect([...commandNames]).toEqual(names);
    expect([...syncCommands].sort()).toEqual(names.filter((n) => contract.commands[n].sync));
    expect(syncCommands).toHaveLength(5);
  });
});

// Type checks of the typed listen and emit, compiled by tsc and never run:
// each marked line must stay an error.
export function eventTypeChecks(): void {
  // @ts-expect-error an event the contract does not know
  void listen("claude:no-such-event", () => {});
  void listen(events.claudeInstallProgress, (e) => {
    // @ts-expect-error a payload field the contract does not declare
    void e.payload.text;
  });
  void listen(events.claudeSessionEnded, (e) => {
    const code: number | null | undefined = e.payload.exit_code;
    // @ts-expect-error a field of another type than the contract's
    const wrong: string = e.payload.success;
    void [code, wrong];
  });
  // @ts-expect-error a payload of another type than the contract's
  void emit(events.claudeModeChanged, "cloud");
  // @ts-expect-error an event the pages do not send
  void emit(events.claudeStream, { type: "raw", content: "x" });
  void emit(events.loaderStatusChanged);
}

describe("the generated event table", () => {
  it("names every event of the contract, each once", () => {
    const contract = JSON.parse(readFileSync(resolve(__dirname, "../../app-config/commands.json"), "utf8"));
    expect(Object.values(events).sort()).toEqual(Object.keys(contract.events).sort());
  });
});
