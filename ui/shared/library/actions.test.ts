// @vitest-environment node
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startLibraryStandin, type LibraryStandin } from "../../test-support/library-standin/server.mjs";
import { cloneLibraryTool, editRunner, fetchCloneUpdates, publishRunner, type CloneDeps, type WithToken } from "./actions";
import { createLibraryApi, type LibraryApi, type LibraryTool } from "./LibraryApi";
import { checkUploadForm, imageChoiceError, searchTools, updateStatusMap, videoChoiceError } from "./logic";

let standin: LibraryStandin;
let api: LibraryApi;
let withToken: WithToken;

beforeAll(async () => {
  standin = await startLibraryStandin();
  api = createLibraryApi(async () => standin.url);
  const token = standin.makeToken({});
  withToken = (call) => call(token);
});
afterAll(() => standin.close());

function cloneDeps() {
  const calls: string[] = [];
  const states: Record<string, unknown> = {};
  const extracted: { zipData: Uint8Array; softwareType: string; toolName: string }[] = [];
  const deps: CloneDeps = {
    api,
    withToken,
    extract: async (zipData, softwareType, toolName) => {
      calls.push("extract");
      extracted.push({ zipData, softwareType, toolName });
      return "local-1";
    },
    loadAllTools: async () => void calls.push("load"),
    setToolState: async (id, fields) => {
      calls.push("state");
      states[id] = fields;
    },
  };
  return { deps, calls, states, extracted };
}

describe("clone", () => {
  it("downloads, extracts, records the clone and its origin, with progress", async () => {
    const zip = new Uint8Array(5000).map((_, i) => i % 256);
    const tool = standin.addTool({ name: "Wall", softwareType: "rhino", version: "2.1.0", tier: "private", organizationId: "o1" }, { zip });
    const { deps, calls, states, extracted } = cloneDeps();
    const progress: (number | null)[] = [];
    await expect(cloneLibraryTool(tool as LibraryTool, deps, (f) => progress.push(f))).resolves.toBe("local-1");
    expect(Array.from(extracted[0].zipData)).toEqual(Array.from(zip));
    expect([extracted[0].softwareType, extracted[0].toolName]).toEqual(["rhino", "Wall"]);
    expect(calls).toEqual(["extract", "load", "state"]);
    expect(states["local-1"]).toEqual({ clonedVersion: "2.1.0", sourceToolId: tool.toolId });
    expect(standin.clones.at(-1)).toEqual({
      toolId: tool.toolId, sourceToolId: tool.toolId, localToolId: "local-1", sourceTier: "private", sourceOrganizationId: "o1", clonedVersion: "2.1.0",
    });
    expect(progress.at(-1)).toBe(1);
    const download = standin.requests("GET", `/storage/tools/${tool.toolId}/tool.zip`).at(-1)!;
    expect(download.headers.authorization).toBeUndefined();
    expect(download.headers.referer).toBeUndefined();
  });

  it("goes on when the clone record fails, and stops before extracting on a 403 download", async () => {
    const tool = standin.addTool({ name: "Rec" }, { zip: new Uint8Array([1, 2]) }) as LibraryTool;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    standin.script({ path: `/library/tools/${tool.toolId}/clone`, status: 500, body: { message: "db down" } });
    const first = cloneDeps();
    await cloneLibraryTool(tool, first.deps);
    expect(first.calls).toEqual(["extract", "load", "state"]);
    expect(warn).toHaveBeenCalledWith("Failed to record clone:", expect.objectContaining({ message: "db down" }));
    warn.mockRestore();

    standin.script({ path: `/storage/tools/${tool.toolId}/tool.zip`, status: 403, raw: "<Error/>" });
    const second = cloneDeps();
    await expect(cloneLibraryTool(tool, second.deps)).rejects.toThrow("Failed to download tool: 403");
    expect(second.calls).toEqual([]);
  });

  it("refuses a download address that is not https", async () => {
    const tool = standin.addTool({ name: "Plain" }) as LibraryTool;
    standin.script({ path: `/library/tools/${tool.toolId}/download`, status: 200, body: { downloadUrl: "http://files.example/x.zip" } });
    const { deps, calls } = cloneDeps();
    await expect(cloneLibraryTool(tool, deps)).rejects.toThrow("Failed to download tool: the address is not https");
    expect(calls).toEqual([]);
  });
});

describe("update check", () => {
  it("asks about every cloned tool and gives each clone of one library tool its status", async () => {
    const lib = standin.addTool({ name: "Upd", version: "1.2.0" });
    const states = {
      a: { sourceToolId: lib.toolId, clonedVersion: "1.0.0" },
      b: { sourceToolId: "gone", clonedVersion: "1.0.0" },
      c: { sourceToolId: lib.toolId },
      d: { sourceToolId: lib.toolId, clonedVersion: "1.2.0" },
    };
    const map = await fetchCloneUpdates([{ id: "a" }, { id: "b" }, { id: "c" }, { id: "d" }, { id: "e" }], {
      api, withToken, getAllToolStates: async () => states,
    });
    expect(standin.log.at(-1)!.json).toEqual({
      clones: [
        { localToolId: "a", sourceToolId: lib.toolId, clonedVersion: "1.0.0" },
        { localToolId: "b", sourceToolId: "gone", clonedVersion: "1.0.0" },
        { localToolId: "d", sourceToolId: lib.toolId, clonedVersion: "1.2.0" },
      ],
    });
    expect(map).toEqual({ a: { hasUpdate: true, currentVersion: "1.2.0" }, d: { hasUpdate: false, currentVersion: "1.2.0" } });
  });

  it("sends nothing without clones", async () => {
    const before = standin.log.length;
    await expect(fetchCloneUpdates([{ id: "x" }], { api, withToken, getAllToolStates: async () => ({}) })).resolves.toBeUndefined();
    expect(standin.log.length).toBe(before);
  });

  it.each([
    ["one entry for two clones of the same version", [{ sourceToolId: "s", hasUpdate: true, currentVersion: "2" }], { x: true, y: true, z: false }],
    ["entries in clone order", [
      { sourceToolId: "s", hasUpdate: true, currentVersion: "2" },
      { sourceToolId: "s", hasUpdate: true, currentVersion: "2" },
      { sourceToolId: "s", hasUpdate: false, currentVersion: "2" },
      { sourceToolId: "other", hasUpdate: true, currentVersion: "9" },
    ], { x: true, y: true, z: false }],
  ])("maps %s", (_n, updates, expected) => {
    const clones = [
      { localToolId: "x", sourceToolId: "s", clonedVersion: "1" },
      { localToolId: "y", sourceToolId: "s", clonedVersion: "1" },
      { localToolId: "z", sourceToolId: "s", clonedVersion: "2" },
    ];
    const map = updateStatusMap(clones, updates);
    expect(Object.fromEntries(Object.entries(map).map(([k, v]) => [k, v.hasUpdate]))).toEqual(expected);
  });
});

describe("publish and edit runs", () => {
  const blob = (n: number) => new Blob([new Uint8Array([n])], { type: "image/jpeg" });

  it("re-sends only the failed uploads on a retry, without a second create", async () => {
    const run = publishRunner(withToken, api);
    const input = {
      name: "Pub", description: "D", softwareType: "blender", version: "1.0.0", tier: "public", zipFile: "true" as const,
      imageCount: 2, videoCount: 1, zipData: new Uint8Array([80, 75]), imageFiles: [blob(1), blob(2)], videoFiles: [blob(3)],
    };
    standin.script({ method: "PUT", path: /\/images\//, status: 500, raw: "<Error/>" });
    const before = standin.log.length;
    await expect(run(input)).rejects.toThrow("Image upload failed: 500");
    const progress: [number, number][] = [];
    await run(input, (d, t) => progress.push([d, t]));
    const sent = standin.log.slice(before);
    const count = (method: string, part: RegExp) => sent.filter((e) => e.method === method && part.test(e.path)).length;
    expect(count("POST", /^\/library\/tools$/)).toBe(1);
    expect([count("PUT", /\/images\//), count("PUT", /\/videos\//), count("PUT", /tool\.zip$/)]).toEqual([3, 1, 1]);
    const created = standin.tools.at(-1)!;
    expect(progress).toEqual([[3, 4], [4, 4]]);
    expect(created.imageS3Keys!.map((k) => [...standin.files.get(k)!.bytes])).toEqual([[1], [2]]);
  });

  it("fails on a count mismatch of the upload addresses and succeeds when the answer asks for no images", async () => {
    const run = publishRunner(withToken, api);
    const base = { name: "M", description: "D", softwareType: "revit", version: "1.0.0", tier: "public", zipFile: "true" as const, videoCount: 0, videoFiles: [] };
    await expect(run({ ...base, imageCount: 1, imageFiles: [blob(1), blob(2)] })).rejects.toThrow("Mismatch between number of URLs and files");
    standin.omitUploads.add("images");
    try {
      const before = standin.log.length;
      await run({ ...base, imageCount: 1, imageFiles: [blob(1)], zipData: new Uint8Array([1]) });
      expect(standin.log.slice(before).filter((e) => e.method === "PUT").map((e) => e.headers["content-type"])).toEqual(["application/zip"]);
    } finally {
      standin.omitUploads.delete("images");
    }
  });

  it("sends the edit's image order and puts a new image to the first address", async () => {
    const tool = standin.addTool({ name: "Ed" }, { images: [new Uint8Array([7]), new Uint8Array([8])], videos: [new Uint8Array([9])] });
    const [k1, k2] = tool.imageS3Keys!;
    await editRunner(withToken, api)({
      toolId: tool.toolId,
      request: {
        name: "Ed", description: "D", version: "1.0.1", imageCount: 1, videoCount: 0,
        imageOrder: [{ type: "new" }, { type: "existing", s3Key: k2 }, { type: "existing", s3Key: k1 }], keepVideoKeys: [],
      },
      imageFiles: [blob(5)],
      videoFiles: [],
    });
    expect(tool.imageS3Keys![1]).toBe(k2);
    expect(tool.imageS3Keys![2]).toBe(k1);
    expect([...standin.files.get(tool.imageS3Keys![0])!.bytes]).toEqual([5]);
    expect(tool.videoS3Keys).toEqual([]);
  });
});

describe("form rules", () => {
  const big = 2 * 1024 * 1024;
  it.each([
    [0, [big], "upload", undefined],
    [0, [big + 1], "upload", "Each image must be less than 2MB"],
    [4, [1, 1], "upload", "Maximum 5 images allowed"],
    [4, [1, 1], "edit", "Maximum 5 images total allowed"],
    [5, [], "edit", undefined],
  ] as const)("%i listed + %j bytes (%s): %s", (listed, sizes, form, error) => {
    expect(imageChoiceError(listed, sizes.map((size) => ({ size })), form)).toBe(error);
  });

  it.each([
    [0, [10 * 1024 * 1024], "upload", undefined],
    [0, [10 * 1024 * 1024 + 1], "edit", "Each video must be less than 10MB"],
    [2, [1, 1], "upload", "Maximum 3 videos allowed"],
    [1, [1, 1, 1], "edit", "Maximum 3 videos total allowed"],
  ] as const)("videos %i + %j (%s): %s", (counted, sizes, form, error) => {
    expect(videoChoiceError(counted, sizes.map((size) => ({ size })), form)).toBe(error);
  });

  it.each([
    [{ version: "1.0" }, { version: "Version must be in semantic versioning format (e.g., 1.0.0)" }],
    [{ version: " 1.2.3 " }, {}],
    [{ version: "  " }, { version: "Version is required" }],
    [{ tier: "private", organizationId: " " }, { organizationId: "Organization ID is required for private tools" }],
    [{ toolId: "", name: " ", description: "" }, { tool: "Please select a tool from My Tools", name: "Name is required", description: "Description is required" }],
  ])("upload form %j", (change, errors) => {
    const base = { toolId: "t", name: "N", description: "D", version: "1.0.0", tier: "public", organizationId: "" };
    expect(checkUploadForm({ ...base, ...change })).toEqual(errors);
  });

  it("searches name and description as typed, case-insensitively", () => {
    const tools = [
      { name: "Wall Generator", description: "Makes drywall" },
      { name: "Stair", description: "A wall-less stair" },
    ] as LibraryTool[];
    expect(searchTools(tools, "   ")).toHaveLength(2);
    expect(searchTools(tools, "WALL").map((t) => t.name)).toEqual(["Wall Generator", "Stair"]);
    expect(searchTools(tools, " wall").map((t) => t.name)).toEqual(["Stair"]);
  });
});
