// The user MCP worker: started by `ostrel-native-host --user-mcp-stdio` as
// `node --max-old-space-size=128 user-mcp-worker.mjs` with only PATH set. It
// reads {execution, interactive, isolatedLaunch, secret} from standard input
// to its end, speaks MCP with the user's server and writes one JSON object to
// standard output:
//   {ok: true, result[, privateState]} or {ok: false, error: "USER_MCP_...", outcomeUnknown}.
//
// execution: {operation: "probe" | "call", definition, tool?, arguments?, authorization?}.
//
// A "stdio" server is started exactly as the launch says (its environment is
// the launch's and nothing else, plus the token of a token server in the
// variable definition.tokenEnv names) and spoken to one message per line.
//
// An "http" server (definition.url) is reached over MCP's streamable HTTP
// transport and signs in with OAuth ("auth" "oauth"): the authorization code
// grant with PKCE against the authorization server the server's metadata
// names, the redirect on a loopback address the caller listens on. That
// takes two interactive probes:
//   1. authorization {redirectUri, state}, no stored state: the client is
//      registered (unless definition.clientId names one), and the result is
//      {authorization: {url}}, the address the person opens; the private
//      state keeps the client and the pending PKCE verifier.
//   2. authorization {redirectUri, state, code}: the code is exchanged for
//      tokens, the server is probed with them, and the private state holds
//      the tokens.
// Every later run uses the stored tokens, refreshes them when they have
// expired or the server refuses them, and answers the state it used. A run
// that obtained new tokens and then failed still succeeds, with the result
// {userMcpFailure: {code, outcomeUnknown}}, so that the new tokens are kept.
// authorization {forget: true} revokes the tokens where the authorization
// server offers that and leaves an empty state in their place;
// authorization {abandon: true} ends a sign-in that can no longer complete:
// its pending client and verifier go, tokens already held stay. An empty
// state is the native host's cue to delete the item under the handle.
// A pending verifier is good for PENDING_MS only.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";

const PROTOCOL_VERSION = "2025-06-18";
// Inside the runner's 60 s, or its 155 s for an interactive run.
const ANSWER_WITHIN_MS = 50_000;
const INTERACTIVE_ANSWER_WITHIN_MS = 145_000;
// One HTTP exchange, and the most of a body that is read.
const HTTP_MS = 20_000;
const BODY_LIMIT = 4 * 1024 * 1024;
const METADATA_LIMIT = 256 * 1024;
// Past the caller's ten minutes of waiting for the browser and the exchange after it.
const PENDING_MS = 15 * 60 * 1000;
// Tokens are refreshed this long before they are said to expire.
const EXPIRY_MARGIN_MS = 30_000;
const MAX_LINE = 4 * 1024 * 1024;
const FORBIDDEN_ENV = /^(HOME|PATH|TMPDIR|PYTHONPATH|NODE_OPTIONS|DYLD_.*|LD_.*)$/;

let server = null;
let answered = false;

function answer(value) {
  if (answered) return;
  answered = true;
  if (server && server.exitCode === null) server.kill("SIGKILL");
  process.stdout.write(JSON.stringify(value), () => process.exit(0));
}

function failure(error, outcomeUnknown = false) {
  answer({ ok: false, error, outcomeUnknown });
}

// The runner kills the worker's group when it is done; if the runner itself
// dies first, the worker is re-parented and ends on its own, and the
// sandbox's die-with-parent takes the server with it.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) {
    if (server) server.kill("SIGKILL");
    process.exit(1);
  }
}, 200).unref();

async function readInput() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

// A JSON-RPC client over the server's standard streams.
class Connection {
  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.buffer = "";
    this.closed = false;
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (text) => this.receive(text));
    const end = () => {
      this.closed = true;
      for (const { reject } of this.pending.values()) reject(new Error("closed"));
      this.pending.clear();
    };
    child.on("exit", end);
    child.on("error", end);
    child.stdin.on("error", () => {});
  }

  receive(text) {
    this.buffer += text;
    if (this.buffer.length > MAX_LINE && !this.buffer.includes("\n")) {
      this.child.kill("SIGKILL");
      return;
    }
    let nl;
    while ((nl = this.buffer.indexOf("\n")) >= 0) {
      const line = this.buffer.slice(0, nl).trim();
      this.buffer = this.buffer.slice(nl + 1);
      if (!line) continue;
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        continue;
      }
      if (message && typeof message === "object" && "id" in message && !("method" in message)) {
        const waiter = this.pending.get(message.id);
        if (waiter) {
          this.pending.delete(message.id);
          waiter.resolve(message);
        }
      } else if (message && message.method && "id" in message) {
        // Requests from the server (sampling, roots...) are declined.
        this.send({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "not supported" } });
      }
    }
  }

  send(message) {
    if (!this.closed) this.child.stdin.write(JSON.stringify(message) + "\n");
  }

  request(method, params) {
    if (this.closed) return Promise.reject(new Error("closed"));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.send({ jsonrpc: "2.0", id, method, params });
    });
  }

  notify(method, params) {
    this.send({ jsonrpc: "2.0", method, ...(params ? { params } : {}) });
  }
}

class Coded extends Error {
  constructor(code, outcomeUnknown = false) {
    super(code);
    this.code = code;
    this.outcomeUnknown = outcomeUnknown;
  }
}

// The server refused the token it was given.
class Unauthorized extends Error {}

// initialize, then the probe's tool list or the one call. `sent()` marks the
// point after which the call may have taken effect.
async function operate(connection, execution, sent) {
  const init = await connection.request("initialize", {
    protocolVersion: PROTOCOL_VERSION,
    capabilities: {},
    clientInfo: { name: "ostrel-user-mcp-worker", version: "0.1.0" },
  });
  if (init.error || !init.result) throw new Coded("USER_MCP_INITIALIZE_FAILED");
  connection.protocolVersion = typeof init.result.protocolVersion === "string" ? init.result.protocolVersion : null;
  await connection.notify("notifications/initialized");
  if (execution.operation === "probe") {
    const tools = [];
    let cursor;
    for (let page = 0; page < 32; page++) {
      const listed = await connection.request("tools/list", cursor ? { cursor } : {});
      if (listed.error || !Array.isArray(listed.result?.tools)) throw new Coded("USER_MCP_TOOLS_UNAVAILABLE");
      tools.push(...listed.result.tools);
      cursor = listed.result.nextCursor;
      if (!cursor) break;
    }
    return { protocolVersion: init.result.protocolVersion, serverInfo: init.result.serverInfo ?? null, tools };
  }
  if (typeof execution.tool !== "string") throw new Coded("USER_MCP_TOOL_INVALID");
  sent();
  const called = await connection.request("tools/call", { name: execution.tool, arguments: execution.arguments ?? {} });
  if (called.error) throw new Coded("USER_MCP_TOOL_FAILED", false);
  return called.result;
}

async function stdioRun(execution, isolatedLaunch, secret) {
  const definition = execution.definition;
  const env = { ...isolatedLaunch.env };
  if (definition.auth === "token") {
    const name = definition.tokenEnv;
    if (typeof name !== "string" || !/^[A-Za-z_][A-Za-z0-9_]*$/.test(name) || FORBIDDEN_ENV.test(name)) {
      throw new Coded("USER_MCP_CONFIGURATION_INVALID");
    }
    if (typeof secret !== "string" || !secret) throw new Coded("USER_MCP_AUTH_REQUIRED");
    env[name] = secret;
  } else if (definition.auth !== "none") {
    // A sign-in needs an authorization server, which only an HTTP server names.
    throw new Coded("USER_MCP_AUTH_REQUIRED");
  }
  server = spawn(isolatedLaunch.command, isolatedLaunch.args, {
    cwd: isolatedLaunch.cwd,
    env,
    stdio: ["pipe", "pipe", "ignore"],
  });
  return { ok: true, result: await operate(new Connection(server), execution, () => (sentCall = true)) };
}

// --- HTTP -------------------------------------------------------------------

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "[::1]", "localhost"]);

// An address this worker talks to: https, or plain http to this machine
// only, without credentials in it.
function safeUrl(text) {
  if (typeof text !== "string" || text.length > 2048) return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.username || url.password || url.hash) return null;
  if (url.protocol === "https:" || (url.protocol === "http:" && LOOPBACK_HOSTS.has(url.hostname))) return url;
  return null;
}

async function readBounded(response, limit) {
  const chunks = [];
  let size = 0;
  for await (const chunk of response.body ?? []) {
    size += chunk.length;
    if (size > limit) throw new Coded("USER_MCP_RESPONSE_INVALID");
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString("utf8");
}

// Redirects are not followed: each address was checked, the one it would
// lead to was not.
function send(url, init = {}) {
  return fetch(url, { ...init, redirect: "error", signal: AbortSignal.timeout(HTTP_MS) }).catch(() => {
    throw new Coded("USER_MCP_CONNECTION_FAILED");
  });
}

// A JSON document, or null when there is none at `url`.
async function getJson(url) {
  const response = await send(url, { headers: { accept: "application/json" } });
  if (!response.ok) {
    await response.body?.cancel();
    return null;
  }
  try {
    const value = JSON.parse(await readBounded(response, METADATA_LIMIT));
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

async function postJson(url, body, limit = METADATA_LIMIT) {
  const response = await send(url, typeof body === "string" ? {
    method: "POST", headers: { "content-type": "application/x-www-form-urlencoded", accept: "application/json" }, body,
  } : { method: "POST", headers: { "content-type": "application/json", accept: "application/json" },
    body: JSON.stringify(body) });
  let value = null;
  try {
    value = JSON.parse(await readBounded(response, limit));
  } catch {
    // Not JSON: judged by the status alone.
  }
  return { status: response.status, value: value && typeof value === "object" ? value : null };
}

// Server-sent events up to the one that answers `id`.
async function answerFromEvents(response, id) {
  const decoder = new TextDecoder();
  let buffer = "";
  let data = [];
  let size = 0;
  for await (const chunk of response.body ?? []) {
    size += chunk.length;
    if (size > BODY_LIMIT) break;
    buffer += decoder.decode(chunk, { stream: true });
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl).replace(/\r$/, "");
      buffer = buffer.slice(nl + 1);
      if (line.startsWith("data:")) {
        data.push(line.slice(5).replace(/^ /, ""));
        continue;
      }
      if (line !== "" || data.length === 0) continue;
      let message = null;
      try {
        message = JSON.parse(data.join("\n"));
      } catch {
        // Not a message.
      }
      data = [];
      if (message && message.id === id && !("method" in message)) {
        // best effort: the answer is in hand; the rest of the stream is only let go.
        await response.body.cancel().catch(() => {});
        return message;
      }
    }
  }
  throw new Coded("USER_MCP_CONNECTION_FAILED");
}

// A JSON-RPC client over MCP's streamable HTTP transport.
class HttpConnection {
  constructor(url, token) {
    this.url = url;
    this.token = token;
    this.session = null;
    this.protocolVersion = null;
    this.nextId = 1;
  }

  headers() {
    const headers = { "content-type": "application/json", accept: "application/json, text/event-stream" };
    if (this.token) headers.authorization = `Bearer ${this.token}`;
    if (this.session) headers["mcp-session-id"] = this.session;
    if (this.protocolVersion) headers["mcp-protocol-version"] = this.protocolVersion;
    return headers;
  }

  async post(message) {
    const response = await send(this.url, { method: "POST", headers: this.headers(), body: JSON.stringify(message) });
    if (response.status === 401 || response.status === 403) {
      await response.body?.cancel();
      throw new Unauthorized();
    }
    const session = response.headers.get("mcp-session-id");
    if (session && !this.session && /^[\x21-\x7e]{1,256}$/.test(session)) this.session = session;
    return response;
  }

  async request(method, params) {
    const id = this.nextId++;
    const response = await this.post({ jsonrpc: "2.0", id, method, params });
    if (!response.ok) {
      await response.body?.cancel();
      throw new Coded("USER_MCP_CONNECTION_FAILED");
    }
    if ((response.headers.get("content-type") ?? "").startsWith("text/event-stream")) {
      return answerFromEvents(response, id);
    }
    let message;
    try {
      message = JSON.parse(await readBounded(response, BODY_LIMIT));
    } catch (error) {
      throw error instanceof Coded ? error : new Coded("USER_MCP_CONNECTION_FAILED");
    }
    if (Array.isArray(message)) message = message.find((m) => m && m.id === id);
    if (!message || message.id !== id) throw new Coded("USER_MCP_CONNECTION_FAILED");
    return message;
  }

  async notify(method, params) {
    const response = await this.post({ jsonrpc: "2.0", method, ...(params ? { params } : {}) });
    await response.body?.cancel();
  }
}

// --- OAuth ------------------------------------------------------------------

const unavailable = () => new Coded("USER_MCP_AUTHORIZATION_UNAVAILABLE");
const trimSlash = (text) => text.replace(/\/+$/, "");

function resourceMetadataOf(challenge) {
  const found = /resource_metadata="([^"]+)"/i.exec(challenge ?? "");
  return found ? found[1] : null;
}

// The server's protected resource metadata: where its refusal points, else
// its well-known places.
async function resourceMetadata(serverUrl) {
  const candidates = [];
  const refused = await send(serverUrl, { method: "POST", headers: { "content-type": "application/json",
    accept: "application/json, text/event-stream" }, body: JSON.stringify({ jsonrpc: "2.0", id: 0, method: "ping" }) });
  await refused.body?.cancel();
  const pointed = refused.status === 401 ? resourceMetadataOf(refused.headers.get("www-authenticate")) : null;
  if (pointed) {
    try {
      candidates.push(new URL(pointed, serverUrl).href);
    } catch {
      // Not an address: the well-known places remain.
    }
  }
  const path = trimSlash(serverUrl.pathname);
  if (path) candidates.push(`${serverUrl.origin}/.well-known/oauth-protected-resource${path}`);
  candidates.push(`${serverUrl.origin}/.well-known/oauth-protected-resource`);
  for (const candidate of candidates) {
    if (!safeUrl(candidate)) continue;
    const metadata = await getJson(candidate);
    if (!metadata || !Array.isArray(metadata.authorization_servers)) continue;
    // The metadata must be for this server, not one it merely points at.
    const resource = typeof metadata.resource === "string" ? safeUrl(metadata.resource) : null;
    if (!resource || resource.origin !== serverUrl.origin ||
        !`${trimSlash(serverUrl.pathname)}/`.startsWith(`${trimSlash(resource.pathname)}/`)) continue;
    return { resource: resource.href, metadata };
  }
  throw unavailable();
}

async function authorizationServer(issuerText) {
  const issuer = safeUrl(issuerText);
  if (!issuer) throw unavailable();
  const path = trimSlash(issuer.pathname);
  const candidates = [`${issuer.origin}/.well-known/oauth-authorization-server${path}`,
    `${issuer.origin}/.well-known/openid-configuration${path}`];
  if (path) candidates.push(`${issuer.origin}${path}/.well-known/openid-configuration`);
  for (const candidate of candidates) {
    const metadata = await getJson(candidate);
    if (!metadata) continue;
    if (typeof metadata.issuer !== "string" || trimSlash(metadata.issuer) !== trimSlash(issuer.href)) throw unavailable();
    if (!safeUrl(metadata.authorization_endpoint) || !safeUrl(metadata.token_endpoint)) throw unavailable();
    // Without PKCE an intercepted code would be enough to sign in.
    const methods = metadata.code_challenge_methods_supported;
    if (!Array.isArray(methods) || !methods.includes("S256")) throw unavailable();
    return metadata;
  }
  throw unavailable();
}

async function registerClient(metadata, redirectUri) {
  if (!safeUrl(metadata.registration_endpoint)) throw new Coded("USER_MCP_CLIENT_REQUIRED");
  const { status, value } = await postJson(metadata.registration_endpoint, {
    client_name: "Ostrel", redirect_uris: [redirectUri], grant_types: ["authorization_code", "refresh_token"],
    response_types: ["code"], token_endpoint_auth_method: "none",
  });
  if ((status !== 200 && status !== 201) || typeof value?.client_id !== "string" || !value.client_id) {
    throw new Coded("USER_MCP_CLIENT_REQUIRED");
  }
  return typeof value.client_secret === "string" && value.client_secret
    ? { client_id: value.client_id, client_secret: value.client_secret } : { client_id: value.client_id };
}

function formOf(fields) {
  const form = new URLSearchParams();
  for (const [key, value] of Object.entries(fields)) if (typeof value === "string") form.set(key, value);
  return form.toString();
}

// A token endpoint's answer as the tokens kept; a refusal of the grant
// means signing in again.
async function tokenRequest(state, fields) {
  if (!safeUrl(state.tokenEndpoint)) throw unavailable();
  const { status, value } = await postJson(state.tokenEndpoint, formOf({
    ...fields, client_id: state.client.client_id, client_secret: state.client.client_secret, resource: state.resource,
  }));
  if (status === 400 || status === 401) throw new Coded("USER_MCP_AUTH_REQUIRED");
  if (status !== 200 || typeof value?.access_token !== "string" || !value.access_token ||
      typeof value.token_type !== "string" || value.token_type.toLowerCase() !== "bearer") {
    throw new Coded("USER_MCP_AUTHORIZATION_UNAVAILABLE");
  }
  const tokens = { access_token: value.access_token };
  const refresh = typeof value.refresh_token === "string" && value.refresh_token ? value.refresh_token
    : fields.grant_type === "refresh_token" ? fields.refresh_token : null;
  if (refresh) tokens.refresh_token = refresh;
  if (typeof value.id_token === "string" && value.id_token) tokens.id_token = value.id_token;
  const expiresAt = Number.isFinite(value.expires_in) && value.expires_in > 0 ? Date.now() + value.expires_in * 1000 : null;
  return { ...state, tokens, expiresAt };
}

function refresh(state) {
  if (!state.tokens?.refresh_token) throw new Coded("USER_MCP_AUTH_REQUIRED");
  return tokenRequest(state, { grant_type: "refresh_token", refresh_token: state.tokens.refresh_token });
}

const LOOPBACK_REDIRECT = /^http:\/\/127\.0\.0\.1:[0-9]{1,5}\/[A-Za-z0-9/_-]*$/;

// First sign-in step: the client, the pending verifier and the address to open.
async function beginSignIn(definition, serverUrl, authorization) {
  const { redirectUri, state } = authorization;
  if (typeof redirectUri !== "string" || !LOOPBACK_REDIRECT.test(redirectUri) ||
      typeof state !== "string" || !/^[A-Za-z0-9_-]{16,128}$/.test(state)) throw new Coded("USER_MCP_PROTOCOL_ERROR");
  const { resource, metadata: resourceMeta } = await resourceMetadata(serverUrl);
  const issuer = resourceMeta.authorization_servers[0];
  const metadata = await authorizationServer(issuer);
  const client = typeof definition.clientId === "string" && definition.clientId
    ? { client_id: definition.clientId } : await registerClient(metadata, redirectUri);
  const verifier = randomBytes(32).toString("base64url");
  const address = new URL(metadata.authorization_endpoint);
  const scope = typeof definition.scope === "string" && definition.scope ? definition.scope
    : Array.isArray(resourceMeta.scopes_supported) ? resourceMeta.scopes_supported.filter((s) => typeof s === "string").join(" ")
      : "";
  const query = {
    response_type: "code", client_id: client.client_id, redirect_uri: redirectUri,
    code_challenge: createHash("sha256").update(verifier).digest("base64url"), code_challenge_method: "S256", state,
    resource, ...(scope ? { scope } : {}),
  };
  for (const [key, value] of Object.entries(query)) address.searchParams.set(key, value);
  return {
    ok: true,
    result: { authorization: { url: address.href } },
    privateState: {
      client, resource, issuer: metadata.issuer, tokenEndpoint: metadata.token_endpoint,
      revocationEndpoint: safeUrl(metadata.revocation_endpoint) ? metadata.revocation_endpoint : null,
      pending: { verifier, state, redirectUri, expiresAt: Date.now() + PENDING_MS },
    },
  };
}

// Revokes what the authorization server lets go of; the state left is empty.
async function forget(stored) {
  if (stored?.tokens && safeUrl(stored.revocationEndpoint)) {
    for (const hint of ["refresh_token", "access_token"]) {
      const token = stored.tokens[hint];
      if (typeof token !== "string") continue;
      const form = formOf({ token, token_type_hint: hint, client_id: stored.client?.client_id,
        client_secret: stored.client?.client_secret });
      // best effort: the tokens are dropped here either way; one the server did not revoke expires there.
      await postJson(stored.revocationEndpoint, form).catch(() => {});
    }
  }
  return { ok: true, result: { forgotten: true }, privateState: {} };
}

// What a sign-in that will not complete left behind, let go of.
function abandon(stored) {
  if (typeof stored?.tokens?.access_token !== "string") {
    return { ok: true, result: { abandoned: true, signedIn: false }, privateState: {} };
  }
  const { pending: _, ...kept } = stored;
  return { ok: true, result: { abandoned: true, signedIn: true }, privateState: kept };
}

async function oauthRun(execution, interactive, secret) {
  const definition = execution.definition;
  const serverUrl = safeUrl(definition.url);
  if (!serverUrl) throw new Coded("USER_MCP_CONFIGURATION_INVALID");
  let stored = null;
  if (typeof secret === "string") {
    try {
      stored = JSON.parse(secret);
    } catch {
      stored = null;
    }
  }
  const authorization = execution.authorization;
  if (authorization?.forget === true) return forget(stored);
  if (authorization?.abandon === true) return abandon(stored);
  let state = stored;
  if (authorization && typeof authorization === "object") {
    if (!interactive || execution.operation !== "probe") throw new Coded("USER_MCP_PROTOCOL_ERROR");
    if (typeof authorization.code !== "string") {
      // Signing in again: the pending state takes the old tokens' place, so they are let go of first.
      if (stored?.tokens) await forget(stored);
      return beginSignIn(definition, serverUrl, authorization);
    }
    const pending = stored?.pending;
    if (!pending || !stored.client || authorization.state !== pending.state ||
        authorization.redirectUri !== pending.redirectUri) throw new Coded("USER_MCP_AUTHORIZATION_INVALID");
    if (!Number.isFinite(pending.expiresAt) || pending.expiresAt < Date.now()) throw new Coded("USER_MCP_SIGN_IN_EXPIRED");
    const { pending: _, ...rest } = stored;
    state = await tokenRequest(rest, { grant_type: "authorization_code", code: authorization.code,
      redirect_uri: pending.redirectUri, code_verifier: pending.verifier });
  }
  if (typeof state?.tokens?.access_token !== "string" || !state.client) throw new Coded("USER_MCP_AUTH_REQUIRED");
  if (state.expiresAt !== null && Number.isFinite(state.expiresAt) && state.expiresAt - EXPIRY_MARGIN_MS < Date.now()) {
    state = await refresh(state);
  }
  const run = () => operate(new HttpConnection(serverUrl, state.tokens.access_token), execution,
    () => (sentCall = true));
  let result;
  try {
    try {
      result = await run();
    } catch (error) {
      if (!(error instanceof Unauthorized)) throw error;
      // Refused before anything ran: once more with fresh tokens.
      sentCall = false;
      state = await refresh(state);
      try {
        result = await run();
      } catch (again) {
        throw again instanceof Unauthorized ? new Coded("USER_MCP_AUTH_REQUIRED") : again;
      }
    }
  } catch (error) {
    if (state === stored) throw error;
    // Tokens this run obtained are kept although the operation failed: a
    // rotated refresh token lost here would mean signing in again.
    const code = error instanceof Coded ? error.code : "USER_MCP_CONNECTION_FAILED";
    const outcomeUnknown = (error instanceof Coded && error.outcomeUnknown) ||
      (sentCall && code === "USER_MCP_CONNECTION_FAILED");
    return { ok: true, result: { userMcpFailure: { code, outcomeUnknown } }, privateState: state };
  }
  return { ok: true, result, privateState: state };
}

let sentCall = false;

async function main() {
  const input = await readInput();
  const { execution, isolatedLaunch, secret } = input;
  const definition = execution?.definition;
  if (!definition || typeof definition !== "object") return failure("USER_MCP_CONFIGURATION_INVALID");
  setTimeout(() => failure("USER_MCP_OUTCOME_UNKNOWN", true),
    input.interactive === true ? INTERACTIVE_ANSWER_WITHIN_MS : ANSWER_WITHIN_MS).unref();
  try {
    if (definition.transport === "http" && definition.auth === "oauth") {
      answer(await oauthRun(execution, input.interactive === true, secret));
    } else if (definition.transport === "stdio" && isolatedLaunch) {
      answer(await stdioRun(execution, isolatedLaunch, secret));
    } else {
      failure("USER_MCP_TRANSPORT_UNSUPPORTED");
    }
  } catch (error) {
    if (error instanceof Coded) failure(error.code, error.outcomeUnknown || (sentCall && error.code === "USER_MCP_CONNECTION_FAILED"));
    else failure("USER_MCP_CONNECTION_FAILED", sentCall);
  }
}

main().catch(() => failure("USER_MCP_PROTOCOL_ERROR"));
