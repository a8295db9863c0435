// @vitest-environment node
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startLibraryStandin, type LibraryStandin } from "../../test-support/library-standin/server.mjs";
import { createLibraryApi, LibraryApiError, refusedAddress, type LibraryApi } from "./LibraryApi";

let standin: LibraryStandin;
let api: LibraryApi;
let token: string;

beforeAll(async () => {
  standin = await startLibraryStandin();
  api = createLibraryApi(async () => standin.url);
  token = standin.makeToken({});
});
afterAll(() => standin.close());

const last = () => standin.log[standin.log.length - 1];

async function caught(p: Promise<unknown>): Promise<Error & { status?: number }> {
  try {
    await p;
  } catch (e) {
    return e as Error & { status?: number };
  }
  throw new Error("expected a failure");
}

describe("list query string", () => {
  it.each([
    [{}, "/library/tools"],
    [{ softwareType: "rhino", limit: 20 }, "/library/tools?softwareType=rhino&limit=20"],
    [
      { nextToken: "n x&y", limit: 5, organizationId: "org-1", softwareType: "revit", tier: "private" },
      "/library/tools?tier=private&softwareType=revit&organizationId=org-1&limit=5&nextToken=n+x%26y",
    ],
    [{ tier: "", softwareType: "blender", limit: 0, nextToken: "" }, "/library/tools?softwareType=blender"],
  ])("%j is sent as %s", async (filter, target) => {
    await api.listLibraryTools(token, filter);
    expect(last().target).toBe(target);
  });

  it("pages through the stand-in with its cursor", async () => {
    for (let i = 0; i < 5; i++) standin.addTool({ name: `Paged ${i}`, softwareType: "sketchup" });
    const first = await api.listLibraryTools(token, { softwareType: "sketchup", limit: 3 });
    expect(first.items.map((t) => t.name)).toEqual(["Paged 0", "Paged 1", "Paged 2"]);
    expect(first.hasMore).toBe(true);
    const second = await api.listLibraryTools(token, { softwareType: "sketchup", limit: 3, nextToken: first.nextToken });
    expect(second.items.map((t) => t.name)).toEqual(["Paged 3", "Paged 4"]);
    expect(second.hasMore).toBe(false);
  });
});

describe("service requests", () => {
  it("send the bearer token and the JSON content type with every method", async () => {
    const tool = standin.addTool({ name: "Headers" });
    const calls: [string, string, () => Promise<unknown>][] = [
      ["GET", "/library/tools", () => api.listLibraryTools(token, {})],
      ["POST", "/library/tools", () =>
        api.createLibraryTool(token, {
          name: "N", description: "D", softwareType: "blender", version: "1.0.0", tier: "public",
          zipFile: "true", imageCount: 0, videoCount: 0,
        })],
      ["PUT", `/library/tools/${tool.toolId}`, () =>
        api.updateLibraryTool(token, tool.toolId, {
          name: "N", description: "D", version: "1.0.1", imageCount: 0, videoCount: 0, imageOrder: [], keepVideoKeys: [],
        })],
      ["GET", `/library/tools/${tool.toolId}/download`, () => api.getLibraryDownloadUrl(tool.toolId, token)],
      ["GET", `/library/tools/${tool.toolId}/media`, () => api.getLibraryToolMedia(token, tool.toolId)],
      ["POST", `/library/tools/${tool.toolId}/clone`, () =>
        api.recordLibraryClone(token, tool.toolId, {
          sourceToolId: tool.toolId, localToolId: "l1", sourceTier: "public", clonedVersion: "1.0.0",
        })],
      ["POST", "/library/tools/updates", () => api.checkLibraryToolUpdates(token, { clones: [] })],
      ["DELETE", `/library/tools/${tool.toolId}`, () => api.deleteLibraryTool(token, tool.toolId)],
    ];
    for (const [method, path, call] of calls) {
      await call();
      expect([last().method, last().path]).toEqual([method, path]);
      expect(last().headers.authorization).toBe(`Bearer ${token}`);
      expect(last().headers["content-type"]).toBe("application/json");
    }
  });

  it("leave unset keys out of a body and send the download request without a token when none is given", async () => {
    const tool = standin.addTool();
    await api.recordLibraryClone(token, tool.toolId, {
      sourceToolId: tool.toolId, localToolId: "l2", sourceTier: "public", sourceOrganizationId: undefined, clonedVersion: "1.0.0",
    });
    expect(Object.keys(last().json)).toEqual(["sourceToolId", "localToolId", "sourceTier", "clonedVersion"]);
    standin.script({ path: `/library/tools/${tool.toolId}/download`, status: 200, body: { downloadUrl: "x" } });
    await api.getLibraryDownloadUrl(tool.toolId);
    expect(last().headers.authorization).toBeUndefined();
    expect(last().headers["content-type"]).toBe("application/json");
  });

  it("fail with message, then error, then the operation's prefix and status", async () => {
    const tool = standin.addTool();
    const cases: [{ status: number; body?: unknown; raw?: string }, () => Promise<unknown>, string][] = [
      [{ status: 403, body: { message: "Forbidden here", error: "forbidden" } }, () => api.listLibraryTools(token, {}), "Forbidden here"],
      [{ status: 409, body: { error: "Version exists" } }, () => api.createLibraryTool(token, {} as never), "Version exists"],
      [{ status: 500, raw: "<html>oops</html>" }, () => api.deleteLibraryTool(token, tool.toolId), "Unknown error"],
      [{ status: 404, body: {} }, () => api.getLibraryToolMedia(token, tool.toolId), "Failed to get media URLs: 404"],
      [{ status: 500, body: { message: "" } }, () => api.listLibraryTools(token, {}), "Failed to list tools: 500"],
      [{ status: 502, body: [] }, () => api.updateLibraryTool(token, tool.toolId, {} as never), "Update failed: 502"],
      [{ status: 400, body: {} }, () => api.createLibraryTool(token, {} as never), "Upload failed: 400"],
      [{ status: 503, body: {} }, () => api.deleteLibraryTool(token, tool.toolId), "Delete failed: 503"],
      [{ status: 500, body: {} }, () => api.getLibraryDownloadUrl(tool.toolId, token), "Failed to get download URL: 500"],
      [{ status: 500, body: {} }, () => api.recordLibraryClone(token, tool.toolId, {} as never), "Failed to record clone: 500"],
      [{ status: 500, body: {} }, () => api.checkLibraryToolUpdates(token, { clones: [] }), "Failed to check updates: 500"],
    ];
    for (const [rule, call, message] of cases) {
      standin.script({ path: /^\/library\/tools/, ...rule });
      const err = await caught(call());
      expect(err).toBeInstanceOf(LibraryApiError);
      expect([err.message, err.status]).toEqual([message, rule.status]);
    }
  });

  it("fail on a success answer that is not JSON, and pass a transport failure on without a status", async () => {
    standin.script({ path: "/library/tools", status: 200, raw: "not json" });
    const parse = await caught(api.listLibraryTools(token, {}));
    expect(parse).toBeInstanceOf(SyntaxError);
    expect(parse.status).toBeUndefined();

    const gone = await startLibraryStandin();
    const url = gone.url;
    await gone.close();
    const offline = createLibraryApi(async () => url);
    const net = await caught(offline.listLibraryTools(token, {}));
    expect(net).toBeInstanceOf(TypeError);
    expect(net.status).toBeUndefined();
  });

  it("answer 401 to a token the service did not issue", async () => {
    const err = await caught(api.listLibraryTools(standin.makeToken({}, { register: false }), {}));
    expect(err.status).toBe(401);
  });
});

describe("uploads", () => {
  async function created(imageCount: number, videoCount: number) {
    const answer = await api.createLibraryTool(token, {
      name: "Up", description: "D", softwareType: "rhino", version: "1.0.0", tier: "public",
      zipFile: "true", imageCount, videoCount,
    });
    return answer.uploadUrls!;
  }
  const stored = (url: string) => standin.files.get(decodeURIComponent(new URL(url).pathname.slice("/storage/".length)));

  it("put each file with its content type and no token", async () => {
    const urls = await created(2, 1);
    const before = standin.log.length;
    await api.uploadLibraryZip(urls.zip!, new Uint8Array([80, 75, 3, 4]));
    await api.uploadLibraryImages(urls.images!, [
      new Blob([new Uint8Array([0xff, 0xd8, 0xff])], { type: "image/jpeg" }),
      new Blob([new Uint8Array([0x89, 0x50])], { type: "image/png" }),
    ]);
    await api.uploadLibraryVideos(urls.videos!, [new Blob([new Uint8Array([1, 2, 3])])]);
    const puts = standin.log.slice(before);
    expect(puts.map((p) => [p.method, p.headers["content-type"], p.headers.authorization])).toEqual([
      ["PUT", "application/zip", undefined],
      ["PUT", "image/png", undefined],
      ["PUT", "image/png", undefined],
      ["PUT", "video/mp4", undefined],
    ]);
    expect([...stored(urls.zip!)!.bytes]).toEqual([80, 75, 3, 4]);
    expect([...stored(urls.images![0])!.bytes]).toEqual([0xff, 0xd8, 0xff]);
    expect([...stored(urls.images![1])!.bytes]).toEqual([0x89, 0x50]);
  });

  it("send nothing when the numbers of addresses and files differ", async () => {
    const urls = await created(2, 0);
    const before = standin.log.length;
    const files = [1, 2, 3].map((n) => new Blob([new Uint8Array([n])]));
    const err = await caught(api.uploadLibraryImages(urls.images!, files));
    expect(err.message).toBe("Mismatch between number of URLs and files");
    expect(await caught(api.uploadLibraryVideos([], files.slice(0, 1)))).toHaveProperty("message", "Mismatch between number of URLs and files");
    expect(standin.log.length).toBe(before);
  });

  it("fail with the first failed status and keep the address's query out of the error", async () => {
    const urls = await created(2, 0);
    standin.script({ method: "PUT", path: new URL(urls.images![1]).pathname, status: 403, raw: "<Error/>" });
    const err = await caught(api.uploadLibraryImages(urls.images!, [new Blob(["a"]), new Blob(["b"])]));
    expect([err.message, err.status]).toEqual(["Image upload failed: 403", 403]);
    const zip = await caught(api.uploadLibraryZip(urls.images![1].replace(/X-Signature=[^&]+/, "X-Signature=bad"), new Uint8Array([1])));
    expect(zip.message).toBe("Zip upload failed: 403");
    expect(JSON.stringify([err.message, zip.message])).not.toContain("X-Signature");
  });

  it("refuse an address that is neither https nor loopback without sending anything", async () => {
    const before = standin.log.length;
    for (const url of ["http://storage.example/k?X-Signature=secret", "file:///etc/passwd", "javascript:alert(1)", "not a url"]) {
      const err = await caught(api.uploadLibraryZip(url, new Uint8Array([1])));
      expect(err.message).toBe(refusedAddress);
      expect(err.message).not.toContain("secret");
    }
    expect(standin.log.length).toBe(before);
  });
});
