import { afterEach, describe, expect, it } from "vitest";
import { invoke, platformName } from "./ipc";

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("ipc", () => {
  it("passes the error text of a refused call through unchanged", async () => {
    (globalThis as { window?: unknown }).window = {
      __corvanta: { invoke: () => Promise.reject("Command plugin:x|y not allowed by ACL"), os: "linux" },
    };
    await expect(invoke("plugin:x|y")).rejects.toBe("Command plugin:x|y not allowed by ACL");
    expect(platformName()).toBe("linux");
  });

  it("rejects with a text when the bridge is missing", async () => {
    (globalThis as { window?: unknown }).window = {};
    await expect(invoke("get_api_base_url")).rejects.toBe("The native bridge is not available");
  });
});
