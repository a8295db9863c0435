// Loopback stand-in of the cloud tool library and its file storage, for tests.
// One node:http server on 127.0.0.1 (port 0 unless given) serves the library
// routes under /library/tools and a storage area under /storage/ that takes
// PUTs to the addresses it handed out and serves GETs of stored files.
// It pages with an opaque cursor, answers CORS preflights, keeps a request
// log, accepts only the JWTs it issued (role claims chosen by the test), and
// plays scripted rules (a status and body, or a delay) before its own logic.
// Run directly (`node server.mjs [seed.json]`) it prints one line of JSON with
// its base URL and the tokens it issued for the seed, and serves until SIGTERM.

import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { crc32 } from "node:zlib";
import { pathToFileURL } from "node:url";

const b64url = (buf) => Buffer.from(buf).toString("base64url");

function matches(rule, method, path) {
  if (rule.method && rule.method !== method) return false;
  if (rule.path instanceof RegExp) return rule.path.test(path);
  if (typeof rule.path === "string") return rule.path === path;
  return true;
}

// The fields a local header and its central directory entry share, from the
// version needed on (at 4 in the one, at 6 in the other): version 2.0, names
// in UTF-8, stored, the CRC, both sizes and the name's length.
function entryFields(header, at, crc, size, nameLength) {
  header.writeUInt16LE(20, at);
  header.writeUInt16LE(0x0800, at + 2);
  header.writeUInt32LE(crc, at + 10);
  header.writeUInt32LE(size, at + 14);
  header.writeUInt32LE(size, at + 18);
  header.writeUInt16LE(nameLength, at + 22);
}

// A ZIP archive of the given files (name to text or bytes), stored without
// compression.
export function storedZip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of Object.entries(files)) {
    const nameBytes = Buffer.from(name, "utf8");
    const data = Buffer.from(content);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    entryFields(local, 4, crc, data.length, nameBytes.length);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    entryFields(central, 6, crc, data.length, nameBytes.length);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(files).length, 8);
  end.writeUInt16LE(Object.keys(files).length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

export async function startLibraryStandin(options = {}) {
  const tools = [];
  const files = new Map(); // storage key -> { bytes, type }
  const pending = new Map(); // storage key -> signature of its upload address
  const tokens = new Set();
  const rules = [];
  const log = [];
  const clones = [];
  const omitUploads = new Set(options.omitUploads ?? []);
  let counter = 0;
  let base = "";

  const storageUrl = (key) => `${base}/storage/${key}`;
  const uploadUrl = (key) => {
    const sig = b64url(randomBytes(12));
    pending.set(key, sig);
    return `${base}/storage/${key}?X-Signature=${sig}`;
  };

  function makeToken(claims = {}, { register = true } = {}) {
    const header = b64url(JSON.stringify({ alg: "none", typ: "JWT" }));
    const body = { sub: "user-" + (++counter), exp: Math.floor(Date.now() / 1000) + 3600, ...claims };
    const token = `${header}.${b64url(JSON.stringify(body))}.${b64url(randomBytes(8))}`;
    if (register) tokens.add(token);
    return token;
  }

  function addTool(fields = {}, content = {}) {
    const id = fields.toolId ?? `lib-${++counter}`;
    const now = new Date(Date.now() - tools.length * 1000).toISOString();
    const tool = {
      toolId: id,
      name: "Tool " + id,
      description: "",
      softwareType: "blender",
      version: "1.0.0",
      tier: "public",
      createdAt: now,
      updatedAt: now,
      cloneCount: 0,
      ...fields,
    };
    if (content.zip) {
      files.set(`tools/${id}/tool.zip`, { bytes: Buffer.from(content.zip), type: "application/zip" });
    }
    (content.images ?? []).forEach((bytes, i) => {
      const key = `tools/${id}/images/seed-${i}.png`;
      files.set(key, { bytes: Buffer.from(bytes), type: "image/png" });
      tool.imageS3Keys = [...(tool.imageS3Keys ?? []), key];
    });
    (content.videos ?? []).forEach((bytes, i) => {
      const key = `tools/${id}/videos/seed-${i}.mp4`;
      files.set(key, { bytes: Buffer.from(bytes), type: "video/mp4" });
      tool.videoS3Keys = [...(tool.videoS3Keys ?? []), key];
    });
    tools.push(tool);
    return tool;
  }

  const cors = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, OPTIONS",
    "Access-Control-Allow-Headers": "Authorization, Content-Type",
    "Access-Control-Max-Age": "600",
  };

  function send(res, status, body, type = "application/json") {
    const data = body === undefined ? "" : typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    res.writeHead(status, { ...cors, "Content-Type": type, "Content-Length": Buffer.byteLength(data) });
    res.end(data);
  }

  function newKeys(id, kind, count) {
    return Array.from({ length: count }, () => `tools/${id}/${kind}/${b64url(randomBytes(6))}.${kind === "images" ? "png" : "mp4"}`);
  }

  function route(method, path, url, json, auth, res) {
    if (path.startsWith("/storage/")) {
      const key = decodeURIComponent(path.slice("/storage/".length));
      if (method === "PUT") {
        const sig = url.searchParams.get("X-Signature");
        if (!sig || pending.get(key) !== sig) return send(res, 403, "<Error>SignatureDoesNotMatch</Error>", "application/xml");
        return "store";
      }
      if (method === "GET") {
        const file = files.get(key);
        if (!file) return send(res, 404, "<Error>NoSuchKey</Error>", "application/xml");
        return send(res, 200, file.bytes, file.type);
      }
      return send(res, 405, { message: "Method not allowed" });
    }
    if (!path.startsWith("/library/tools")) return send(res, 404, { message: "Not found" });
    if (!auth || !tokens.has(auth)) return send(res, 401, { message: "Unauthorized" });

    const rest = path.slice("/library/tools".length).split("/").filter(Boolean).map(decodeURIComponent);
    if (rest.length === 0 && method === "GET") {
      const q = url.searchParams;
      const limit = Number(q.get("limit") ?? 20) || 20;
      const offset = q.get("nextToken") ? Number(Buffer.from(q.get("nextToken"), "base64url").toString()) : 0;
      const list = tools.filter(
        (t) =>
          (!q.get("tier") || t.tier === q.get("tier")) &&
          (!q.get("softwareType") || t.softwareType === q.get("softwareType")) &&
          (!q.get("organizationId") || t.organizationId === q.get("organizationId")),
      );
      const items = list.slice(offset, offset + limit);
      const hasMore = offset + limit < list.length;
      const page = { items, hasMore };
      if (hasMore) page.nextToken = b64url(String(offset + limit));
      return send(res, 200, page);
    }
    if (rest.length === 0 && method === "POST") {
      if (!json || !json.name || json.zipFile !== "true") return send(res, 400, { error: "Bad request" });
      const tool = addTool({
        name: json.name,
        description: json.description,
        softwareType: json.softwareType,
        version: json.version,
        tier: json.tier,
        ...(json.organizationId ? { organizationId: json.organizationId, organizationName: "Org " + json.organizationId } : {}),
      });
      tool.createdAt = tool.updatedAt = new Date().toISOString();
      const images = newKeys(tool.toolId, "images", json.imageCount ?? 0);
      const videos = newKeys(tool.toolId, "videos", json.videoCount ?? 0);
      tool.imageS3Keys = images;
      tool.videoS3Keys = videos;
      const uploadUrls = {};
      if (!omitUploads.has("zip")) uploadUrls.zip = uploadUrl(`tools/${tool.toolId}/tool.zip`);
      if (images.length && !omitUploads.has("images")) uploadUrls.images = images.map(uploadUrl);
      if (videos.length && !omitUploads.has("videos")) uploadUrls.videos = videos.map(uploadUrl);
      return send(res, 201, { toolId: tool.toolId, uploadUrls });
    }
    if (rest[0] === "updates" && rest.length === 1 && method === "POST") {
      const updates = [];
      for (const c of json?.clones ?? []) {
        const t = tools.find((x) => x.toolId === c.sourceToolId);
        if (t) updates.push({ sourceToolId: t.toolId, hasUpdate: t.version !== c.clonedVersion, currentVersion: t.version });
      }
      return send(res, 200, { updates });
    }
    const tool = tools.find((t) => t.toolId === rest[0]);
    if (!tool) return send(res, 404, { message: "Tool not found" });
    if (rest.length === 1 && method === "PUT") {
      const j = json ?? {};
      for (const k of ["name", "description", "version"]) if (j[k] !== undefined) tool[k] = j[k];
      const fresh = newKeys(tool.toolId, "images", j.imageCount ?? 0);
      const freshLeft = [...fresh];
      if (Array.isArray(j.imageOrder)) {
        tool.imageS3Keys = j.imageOrder
          .map((e) => (e.type === "new" ? freshLeft.shift() : (tool.imageS3Keys ?? []).includes(e.s3Key) ? e.s3Key : undefined))
          .filter(Boolean);
      }
      const videos = newKeys(tool.toolId, "videos", j.videoCount ?? 0);
      const kept = Array.isArray(j.keepVideoKeys) ? (tool.videoS3Keys ?? []).filter((k) => j.keepVideoKeys.includes(k)) : tool.videoS3Keys ?? [];
      tool.videoS3Keys = [...kept, ...videos];
      tool.updatedAt = new Date().toISOString();
      const uploadUrls = {};
      if (j.zipFile === "true" && !omitUploads.has("zip")) uploadUrls.zip = uploadUrl(`tools/${tool.toolId}/tool.zip`);
      if (fresh.length && !omitUploads.has("images")) uploadUrls.images = fresh.map(uploadUrl);
      if (videos.length && !omitUploads.has("videos")) uploadUrls.videos = videos.map(uploadUrl);
      return send(res, 200, { uploadUrls });
    }
    if (rest.length === 1 && method === "DELETE") {
      tools.splice(tools.indexOf(tool), 1);
      return send(res, 204);
    }
    if (rest[1] === "download" && method === "GET") {
      return send(res, 200, { downloadUrl: storageUrl(`tools/${tool.toolId}/tool.zip`) });
    }
    if (rest[1] === "media" && method === "GET") {
      return send(res, 200, {
        imageUrls: (tool.imageS3Keys ?? []).map(storageUrl),
        videoUrls: (tool.videoS3Keys ?? []).map(storageUrl),
      });
    }
    if (rest[1] === "clone" && method === "POST") {
      clones.push({ toolId: tool.toolId, ...json });
      tool.cloneCount = (tool.cloneCount ?? 0) + 1;
      return send(res, 200, { ok: true });
    }
    return send(res, 404, { message: "Not found" });
  }

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    // A request it cannot answer fails alone, with its reason on stderr,
    // instead of ending the stand-in for every request after it.
    req.on("end", () =>
      answer(req, res, chunks).catch((e) => {
        console.error("library stand-in: " + req.method + " " + req.url + ": " + (e?.stack ?? e));
        if (!res.headersSent) send(res, 500, { message: String(e?.message ?? e) });
        else res.destroy();
      }),
    );
  });

  async function answer(req, res, chunks) {
    const url = new URL(req.url ?? "/", base);
    const path = url.pathname;
    const body = Buffer.concat(chunks);
    const entry = { method: req.method, target: req.url ?? "", path, query: url.search.slice(1), headers: { ...req.headers }, body };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      return res.end();
    }
    log.push(entry);
    try {
      entry.json = (req.headers["content-type"] ?? "").startsWith("application/json") && body.length ? JSON.parse(body.toString("utf8")) : undefined;
    } catch {
      entry.json = undefined;
    }
    const rule = rules.find((r) => r.times > 0 && matches(r, req.method, path));
    if (rule) {
      rule.times -= 1;
      if (rule.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
      if (rule.status) {
        const raw = rule.raw ?? JSON.stringify(rule.body ?? { message: `Scripted ${rule.status}` });
        return send(res, rule.status, raw, rule.raw !== undefined ? rule.contentType ?? "text/html" : "application/json");
      }
    }
    const auth = (req.headers.authorization ?? "").replace(/^Bearer /, "");
    const outcome = route(req.method, path, url, entry.json, auth, res);
    if (outcome === "store") {
      const key = decodeURIComponent(path.slice("/storage/".length));
      pending.delete(key);
      files.set(key, { bytes: body, type: req.headers["content-type"] ?? "" });
      send(res, 200, "");
    }
  }

  await new Promise((resolve) => server.listen(options.port ?? 0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;

  return {
    get url() {
      return base;
    },
    tools,
    files,
    log,
    clones,
    omitUploads,
    makeToken,
    addTool,
    revokeTokens: () => tokens.clear(),
    acceptToken: (t) => tokens.add(t),
    // A rule answers `times` matching requests (default 1) with `status` and
    // `body` (JSON) or `raw` text, after `delayMs`; a rule without a status
    // only delays.
    script: (rule) => rules.push({ times: 1, ...rule }),
    requests: (method, pathPart) =>
      log.filter((e) => (!method || e.method === method) && (!pathPart || (pathPart instanceof RegExp ? pathPart.test(e.path) : e.path === pathPart))),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const seed = process.argv[2] ? JSON.parse(readFileSync(process.argv[2], "utf8")) : {};
  const standin = await startLibraryStandin({ port: seed.port });
  for (const t of seed.tools ?? []) standin.addTool(t.fields, { zip: t.files ? storedZip(t.files) : undefined });
  const tokens = (seed.tokens ?? []).map((claims) => standin.makeToken(claims));
  process.stdout.write(JSON.stringify({ url: standin.url, tokens }) + "\n");
  const stop = () => standin.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
