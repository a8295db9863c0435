import { describe, expect, it } from "vitest";
import { AuthTokenStorage } from "./authTokens";
import { getApiBaseUrl } from "./apiBase";
import { StoreFileService } from "./storeFile";
import { ToolService } from "./toolService";
import { openUrl } from "./opener";
import { fail, sequence } from "../test-support/fakeBridge";
import { rig } from "../test-support/setup";

describe("StoreFileService", () => {
  it("opens the store file once and treats missing keys as empty objects", async () => {
    const r = rig({}, { file: { settings: { claudeMode: "byok" } } });
    expect(await StoreFileService.getAllToolStates()).toEqual({});
    expect(await StoreFileService.getToolState("t1")).toBeUndefined();
    await StoreFileService.deleteClaudeSession("t1");
    await StoreFileService.setToolState("t1", { sourceToolId: "lib-1", clonedVersion: "4" });
    await StoreFileService.setToolState("t1", { isEnabled: false });
    expect(await StoreFileService.getToolState("t1")).toEqual({ sourceToolId: "lib-1", clonedVersion: "4", isEnabled: false });
    expect(r.bridge.callsOf("plugin:store|load")).toEqual([{ path: ".corvanta-store.json" }]);
    // Every change is one atomic update: never a set of a whole map.
    expect(r.bridge.callsOf("plugin:store|set")).toEqual([]);
    expect(r.file).toEqual({
      settings: { claudeMode: "byok" },
      claudeSessions: {},
      toolStates: { t1: { sourceToolId: "lib-1", clonedVersion: "4", isEnabled: false } },
    });
  });

  it("tries to open the file again after a failed open", async () => {
    const r = rig({ "plugin:store|load": sequence<"plugin:store|load">(fail("Invalid store path"), 7) });
    await expect(StoreFileService.getAllToolStates()).rejects.toBe("Invalid store path");
    await StoreFileService.deleteToolState("t");
    expect(r.bridge.callsOf("plugin:store|update")).toEqual([{ rid: 7, key: "toolStates", entry: "t", delete: true }]);
  });
});

describe("ToolService", () => {
  it("toggles a stored flag", async () => {
    const r = rig({}, { file: { toolStates: { t: { isEnabled: false } } } });
    expect(await ToolService.toggleToolEnabled("t")).toBe(true);
    expect(r.file.toolStates).toEqual({ t: { isEnabled: true } });
  });

  it("a failing removal of the session passes on after the folder is gone", async () => {
    const r = rig({
      delete_tool_metadata: null,
      "plugin:store|update": sequence<"plugin:store|update">(null, fail("disk full")),
    });
    await expect(ToolService.deleteTool("t", "revit")).rejects.toBe("disk full");
    expect(r.bridge.names()).toEqual(["delete_tool_metadata", "plugin:store|load", "plugin:store|update", "plugin:store|update"]);
    expect(r.errors).toContainEqual(["Failed to delete tool:", "disk full"]);
  });
});

describe("AuthTokenStorage", () => {
  it.each([
    [{ access_token: "a", id_token: "i" }, "i"],
    [{ access_token: "a", id_token: "" }, "a"],
    [{ access_token: "a", id_token: null }, "a"],
    [{ access_token: "", id_token: "" }, undefined],
  ])("the bearer token of %j is %s", (set, bearer) => {
    expect(AuthTokenStorage.getBearerToken(set)).toBe(bearer);
  });

  it("stores and reads the set as one JSON text; unreadable entries count as none", async () => {
    const r = rig();
    await AuthTokenStorage.storeTokens({ access_token: "a", refresh_token: "r", id_token: "i", expires_in: 3600 });
    expect(JSON.parse(r.credentials.value!)).toEqual({ access_token: "a", refresh_token: "r", id_token: "i", expires_in: 3600 });
    expect(await AuthTokenStorage.getStoredTokens()).toMatchObject({ id_token: "i" });
    r.credentials.value = '["refresh-secret-xyz"]';
    expect(await AuthTokenStorage.getStoredTokens()).toBeUndefined();
    r.credentials.value = "refresh-secret-xyz";
    expect(await AuthTokenStorage.getStoredTokens()).toBeUndefined();
    await AuthTokenStorage.clearStoredTokens();
    expect(r.credentials.value).toBeNull();
    expect(await AuthTokenStorage.getStoredTokens()).toBeUndefined();
    expect(r.errors.map((e) => e[0])).toEqual(["Failed to parse stored tokens:", "Failed to parse stored tokens:"]);
    expect(JSON.stringify(r.errors)).not.toContain("refresh-secret-xyz");
  });

  it("a failed read of the credential store counts as no set", async () => {
    rig({ "plugin:credentials|get": fail("Failed to read the keyring") });
    expect(await AuthTokenStorage.getStoredTokens()).toBeUndefined();
  });
});

describe("getApiBaseUrl and openUrl", () => {
  it("asks the core once per window", async () => {
    const r = rig({ get_api_base_url: "https://api.example.test" });
    const answers = await Promise.all([getApiBaseUrl(), getApiBaseUrl()]);
    expect(await getApiBaseUrl()).toBe("https://api.example.test");
    expect(answers).toEqual(["https://api.example.test", "https://api.example.test"]);
    expect(r.bridge.callsOf("get_api_base_url")).toHaveLength(1);
  });

  it("openUrl fails when the opener refuses", async () => {
    rig({ "plugin:opener|open_url": ({ url }) => (url.startsWith("https:") ? null : fail("Not allowed to open url " + url)) });
    await expect(openUrl("https://docs.example.test")).resolves.toBeUndefined();
    await expect(openUrl("file:///etc/passwd")).rejects.toBe("Not allowed to open url file:///etc/passwd");
  });
});
