// Loopback stand-ins of the company's services, for trying Corvanta with
// nothing but this repository (scripts/run.sh --local-services). One server on
// 127.0.0.1 plays the identity service's hosted login — a page that takes a
// name, the authorization code flow with PKCE (S256) and the
// corvanta://auth/callback redirect, refreshes and the logout redirect — and
// the cloud API: the profile, analytics, and the tool library, which it hands
// on to the tests' library stand-in (ui/test-support/library-standin).
// It prints one line of JSON ({"identity", "api"}: base addresses) and serves
// until SIGTERM or SIGINT. Nothing is kept after it ends.
import { createHash, randomBytes } from "node:crypto";
import { createServer, request as httpRequest } from "node:http";
import { startLibraryStandin } from "../ui/test-support/library-standin/server.mjs";

const REDIRECT = "corvanta://auth/callback";
const LOGOUT_REDIRECT = "corvanta://auth/logout";

const library = await startLibraryStandin();
const codes = new Map(); // code -> { challenge, name }
const refreshes = new Map(); // refresh token -> name
const profiles = new Map(); // user id -> { givenName, familyName }

const b64url = (buf) => Buffer.from(buf).toString("base64url");
const escapeHtml = (s) =>
  String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
const userId = (name) => "local-" + createHash("sha256").update(name).digest("hex").slice(0, 16);

function page(res, status, title, body) {
  const html = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font-family:system-ui,sans-serif;max-width:28rem;margin:4rem auto;padding:0 1rem;color:#1f2937;background:#fff}
@media (prefers-color-scheme: dark){body{color:#e5e7eb;background:#111827}a{color:#93c5fd}}
input,button{font:inherit;padding:.5rem;margin:.25rem 0;width:100%;box-sizing:border-box}
.note{border:1px solid #b45309;border-radius:.5rem;padding:.5rem}</style></head><body>
<h1>${escapeHtml(title)}</h1>
<p class="note">Local stand-in of Corvanta's sign-in, not the real identity service: any name signs in.</p>
${body}</body></html>`;
  res.writeHead(status, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
  res.end(html);
}

function json(res, status, value) {
  const data = JSON.stringify(value);
  res.writeHead(status, {
    "Content-Type": "application/json",
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Headers": "Authorization, Content-Type",
    "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, OPTIONS",
  });
  res.end(data);
}

// A token set for the user of that name; the identity token is the bearer
// token that the library accepts. Every user may publish (an administrator),
// so that the whole journey can be tried.
function tokensFor(name) {
  const sub = userId(name);
  const profile = profiles.get(sub);
  const claims = {
    sub,
    email: `${sub}@local.invalid`,
    "custom:isSuperAdmin": "true",
    token_use: "id",
    ...(profile ? { given_name: profile.givenName, family_name: profile.familyName } : { name }),
  };
  const refresh = b64url(randomBytes(24));
  refreshes.set(refresh, name);
  return {
    access_token: library.makeToken({ sub, token_use: "access" }),
    id_token: library.makeToken(claims),
    refresh_token: refresh,
    expires_in: 3600,
    token_type: "Bearer",
  };
}

function authorize(url, res) {
  const q = url.searchParams;
  if (q.get("redirect_uri") !== REDIRECT || q.get("response_type") !== "code" || !q.get("client_id")) {
    return page(res, 400, "Sign-in refused", `<p>Expected redirect_uri ${escapeHtml(REDIRECT)}, response_type code and a client_id.</p>`);
  }
  if (q.get("code_challenge_method") !== "S256" || !/^[A-Za-z0-9_-]{43}$/.test(q.get("code_challenge") ?? "")) {
    return page(res, 400, "Sign-in refused", "<p>Expected a PKCE code_challenge with the method S256.</p>");
  }
  page(res, 200, "Sign in to Corvanta", `<form method="post" action="/login">
<input type="hidden" name="code_challenge" value="${escapeHtml(q.get("code_challenge"))}">
<label for="name">Your name</label>
<input id="name" name="name" required autofocus autocomplete="name">
<button type="submit">Sign in</button></form>`);
}

function login(form, res) {
  const name = (form.get("name") ?? "").trim();
  const challenge = form.get("code_challenge") ?? "";
  if (!name || !challenge) return page(res, 400, "Sign-in refused", "<p>A name is needed.</p>");
  const code = b64url(randomBytes(18));
  codes.set(code, { challenge, name });
  const link = `${REDIRECT}?code=${code}`;
  res.writeHead(302, { Location: link, "Content-Type": "text/html; charset=utf-8" });
  res.end(`<p>Signed in. If Corvanta did not come back by itself, open <a href="${escapeHtml(link)}">this link</a>.</p>`);
}

function token(form, res) {
  const grant = form.get("grant_type");
  if (grant === "authorization_code") {
    const entry = codes.get(form.get("code") ?? "");
    codes.delete(form.get("code") ?? "");
    const verifier = form.get("code_verifier") ?? "";
    if (!entry || form.get("redirect_uri") !== REDIRECT) return json(res, 400, { error: "invalid_grant" });
    if (b64url(createHash("sha256").update(verifier).digest()) !== entry.challenge) {
      return json(res, 400, { error: "invalid_grant", error_description: "PKCE verification failed" });
    }
    return json(res, 200, tokensFor(entry.name));
  }
  if (grant === "refresh_token") {
    const name = refreshes.get(form.get("refresh_token") ?? "");
    if (name === undefined) return json(res, 400, { error: "invalid_grant" });
    const set = tokensFor(name);
    delete set.refresh_token;
    return json(res, 200, set);
  }
  return json(res, 400, { error: "unsupported_grant_type" });
}

// The subject of a bearer token this server issued.
function subjectOf(req) {
  const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  try {
    return JSON.parse(Buffer.from(bearer.split(".")[1] ?? "", "base64url").toString("utf8")).sub;
  } catch {
    return undefined;
  }
}

// Library routes and stored files: answered by the library stand-in.
function forward(req, body, res) {
  const target = new URL(req.url ?? "/", library.url);
  const headers = { ...req.headers, host: target.host };
  const out = httpRequest(target, { method: req.method, headers }, (answer) => {
    res.writeHead(answer.statusCode ?? 502, answer.headers);
    answer.pipe(res);
  });
  out.on("error", () => json(res, 502, { message: "library stand-in unavailable" }));
  out.end(body);
}

const server = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const form = () => new URLSearchParams(body.toString("utf8"));
    const route = `${req.method} ${url.pathname}`;
    if (route === "GET /oauth2/authorize") return authorize(url, res);
    if (route === "POST /login") return login(form(), res);
    if (route === "POST /oauth2/token") return token(form(), res);
    if (route === "GET /logout") {
      if (url.searchParams.get("logout_uri") !== LOGOUT_REDIRECT) return page(res, 400, "Sign-out refused", "<p>Unexpected logout_uri.</p>");
      res.writeHead(302, { Location: LOGOUT_REDIRECT });
      return res.end();
    }
    if (route === "PUT /user/profile") {
      const sub = subjectOf(req);
      let fields = {};
      try {
        fields = JSON.parse(body.toString("utf8"));
      } catch {
        // answered below
      }
      if (!sub || typeof fields.givenName !== "string" || typeof fields.familyName !== "string") {
        return json(res, 400, { success: false, message: "givenName and familyName are needed" });
      }
      profiles.set(sub, { givenName: fields.givenName, familyName: fields.familyName });
      return json(res, 200, {
        success: true,
        message: "Profile updated",
        user: { id: sub, givenName: fields.givenName, familyName: fields.familyName },
      });
    }
    if (route === "POST /analytics") return json(res, 200, { success: true });
    if (route === "POST /bedrock-token") {
      return json(res, 501, { message: "The local stand-ins issue no Bedrock tokens: use Bring Your Own Key." });
    }
    forward(req, body, res);
  });
});

await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}`;
process.stdout.write(JSON.stringify({ identity: base, api: base }) + "\n");

const stop = () => {
  server.closeAllConnections?.();
  server.close();
  library.close().then(() => process.exit(0));
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
