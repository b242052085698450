// The person's own MCP servers ("agent-owner.user-mcp"). The host keeps
// their definitions and last known tools; it never starts a server itself.
// Every check of a server ("probe") goes back to the desktop as the owner
// request "user-mcp.execute", which the native host runs in its sandbox
// through the user MCP worker; "cancel" becomes "user-mcp.cancel".
//
// A saved server's tools are also the agent's: "tools" gives one server's
// tools with their parameter schemas, and "call" runs one of them through
// the same owner request, under the saved launch digest.
//
// A server is added in three steps under one operation id: "configure"
// (the definition, checked), "probe" (started once, its tools read) and
// "commit" (saved with the launch digest of that probe). A saved server is
// probed again with its digest, so one whose program or file arguments
// changed since it was added is refused. The command runs as written, with
// its arguments as separate strings and no shell; a bare program name is
// looked up once, at "configure", in the system's program folders, and the
// absolute path found is what is saved and shown.
//
// A server that needs a key ("auth" "token") names the variable its key
// goes in ("tokenEnv"). The key itself is staged by the desktop into the
// credential store for the server's credential connector id
// ("user.mcp.<16 hex digits>.connector", known from "configure" on); the
// agent host commits the stage here with "credential", so only the key's
// handle is kept, and the native host hands the key to the server.
//
// A server reached over HTTP ("transport" "http", its "url") signs in
// with OAuth ("auth" "oauth"). Its handle is made here at "configure" and
// holds nothing until the native host saves the sign-in's state under it.
// Signing in is two interactive probes: the first ("authorization"
// "begin") opens a redirect listener on 127.0.0.1 and answers the address
// the person opens in the browser; the second ("authorization" "wait")
// waits for the browser's redirect and hands its code to the native host,
// which exchanges it and keeps the tokens. Later runs use and refresh them
// there; this host never sees a token. A sign-in that ends without its code
// exchanged (refused, cancelled, expired, cut off by a restart) has what
// its first step left under the handle, the pending client and verifier,
// swept; with no tokens from before, the handle then holds nothing again.
// One whose exchange succeeded but whose first probe failed keeps its
// tokens, and the probe is tried once more.
//
// Saved servers: <data dir>/user-mcp-v1/servers.json; sign-ins begun and
// not yet ended: sign-ins.json beside it, so that the next start sweeps
// those a restart cut off. Both replaced atomically.
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { nowIso } from './clock.mjs';
import { isRecord, recordTable, required } from './records.mjs';
import { AGENT_OWNER_REQUEST, CodedError, durableList } from './user-resource-provider.mjs';

const OPERATIONS = new Set(['info', 'probe', 'commit', 'cancel', 'discard', 'configure', 'tools', 'call', 'credential',
  'credentialLookup']);
const PROGRAM_FOLDERS = ['/usr/local/bin', '/usr/bin', '/bin'];
// What the agent host names: an operation, and a staged key to commit.
const OPERATION = recordTable(required('string', 'operationId'));
const CREDENTIAL_COMMIT = recordTable(required('string', 'credentialRef', 'expectedRevision'));
const SERVERS_LIMIT = 32;
const DRAFTS_LIMIT = 16;
const NAME_CHARS = 80;
const ARGS_LIMIT = 64;
const ARG_BYTES = 4096;
const ENV_LIMIT = 32;
const TOOLS_KEPT = 256;
const TOOL_NAME_CHARS = 128;
const TOOL_DESCRIPTION_CHARS = 1024;
// A tool's parameter schema is kept when its compact text has at most this
// many bytes, and while the server's schemas together stay inside a frame.
const SCHEMA_BYTES = 32_768;
const SCHEMAS_BYTES = 393_216;
const ARGUMENTS_BYTES = 262_144;
// The desktop's own run ends within 65 s plus its clean-up; its wait for
// this whole operation is 170 s.
const EXECUTE_WAIT_MS = 150 * 1000;
// A sign-in's redirect is awaited this long per "wait", and the exchange
// after it at most as long again, both inside the desktop's 170 s for the
// operation; the listener is kept this long in all.
const SIGN_IN_WAIT_MS = 60 * 1000;
const SIGN_IN_EXCHANGE_MS = 100 * 1000;
const SIGN_IN_OPEN_MS = 10 * 60 * 1000;
const URL_BYTES = 2048;
const CLIENT_ID_BYTES = 256;
const SCOPE_BYTES = 1024;
const LOOPBACK_HOSTS = new Set(['127.0.0.1', '[::1]', 'localhost']);
const FORBIDDEN_ENV = /^(HOME|PATH|TMPDIR|PYTHONPATH|NODE_OPTIONS|DYLD_.*|LD_.*)$/;
const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const CREDENTIAL_CONNECTOR = /^user\.mcp\.[0-9A-Fa-f]{16}\.connector$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DECIMAL = /^(0|[1-9][0-9]{0,15})$/;

// The connector id a server's key is staged for: 16 hexadecimal digits of its id's digest.
const credentialConnectorId = (connectorId) =>
  `user.mcp.${createHash('sha256').update(connectorId).digest('hex').slice(0, 16)}.connector`;

const configurationInvalid = () => new CodedError('USER_MCP_CONFIGURATION_INVALID');
const commandInvalid = () => new CodedError('USER_MCP_COMMAND_INVALID');

// An HTTP server's address: https, or plain http to this machine only.
function serverUrl(text) {
  if (typeof text !== 'string' || Buffer.byteLength(text, 'utf8') > URL_BYTES) throw configurationInvalid();
  let url;
  try {
    url = new URL(text);
  } catch {
    throw configurationInvalid();
  }
  if (url.username || url.password || url.hash ||
      !(url.protocol === 'https:' || (url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname)))) {
    throw configurationInvalid();
  }
  return url.href;
}

const optionalText = (value, bytes) => {
  if (value === undefined || value === null || value === '') return undefined;
  if (typeof value !== 'string' || Buffer.byteLength(value, 'utf8') > bytes || /[\x00-\x1f\x7f]/.test(value)) {
    throw configurationInvalid();
  }
  return value;
};

function checkHttpDefinition(name, definition) {
  // Only signing in needs an HTTP server here; the others run in the sandbox.
  if ((definition.auth ?? 'none') !== 'oauth') throw configurationInvalid();
  const saved = { transport: 'http', url: serverUrl(definition.url), auth: 'oauth' };
  const clientId = optionalText(definition.clientId, CLIENT_ID_BYTES);
  const scope = optionalText(definition.scope, SCOPE_BYTES);
  if (clientId) saved.clientId = clientId;
  if (scope) saved.scope = scope;
  return { name, definition: saved };
}

function operationId(input) {
  if (!isRecord(OPERATION, input) || Buffer.byteLength(input.operationId, 'utf8') !== 36) {
    throw new CodedError('USER_MCP_PROTOCOL_ERROR');
  }
  return input.operationId;
}

function executable(path) {
  try {
    const stat = statSync(path);
    return stat.isFile() && (stat.mode & 0o111) !== 0;
  } catch {
    return false;
  }
}

function resolveCommand(command) {
  if (typeof command !== 'string' || command.length === 0 || command.includes('\0') ||
      Buffer.byteLength(command, 'utf8') > ARG_BYTES) throw commandInvalid();
  if (command.startsWith('/')) {
    if (!executable(command)) throw commandInvalid();
    return command;
  }
  // Only a bare program name is looked up; "./x" or "a/b" is not a path
  // this host can place.
  if (command.includes('/') || command === '.' || command === '..') throw commandInvalid();
  for (const folder of PROGRAM_FOLDERS) {
    const candidate = `${folder}/${command}`;
    if (executable(candidate)) return candidate;
  }
  throw commandInvalid();
}

// The definition as saved and as the native host reads it; the name is
// kept beside it.
function checkDefinition(definition) {
  if (!definition || typeof definition !== 'object' || Array.isArray(definition)) throw configurationInvalid();
  const name = typeof definition.name === 'string' ? definition.name.replace(/\s+/g, ' ').trim() : '';
  if (!name || name.length > NAME_CHARS) throw configurationInvalid();
  if (definition.transport === 'http') return checkHttpDefinition(name, definition);
  if (definition.transport !== 'stdio') throw configurationInvalid();
  const auth = definition.auth ?? 'none';
  // A sign-in names an authorization server, which only an HTTP server has.
  if (auth !== 'none' && auth !== 'token') throw new CodedError('USER_MCP_AUTH_REQUIRED');
  const args = definition.args ?? [];
  if (!Array.isArray(args) || args.length > ARGS_LIMIT) throw commandInvalid();
  for (const arg of args) {
    if (typeof arg !== 'string' || arg.includes('\0') || Buffer.byteLength(arg, 'utf8') > ARG_BYTES) throw commandInvalid();
  }
  const saved = { transport: 'stdio', command: resolveCommand(definition.command), args: [...args], auth };
  if (auth === 'token') {
    const name = definition.tokenEnv;
    if (typeof name !== 'string' || !ENV_NAME.test(name) || FORBIDDEN_ENV.test(name) ||
        (definition.env && Object.hasOwn(definition.env, name))) throw new CodedError('USER_MCP_ENV_INVALID');
    saved.tokenEnv = name;
  }
  if (definition.env !== undefined) {
    const env = definition.env;
    if (!env || typeof env !== 'object' || Array.isArray(env) || Object.keys(env).length > ENV_LIMIT) {
      throw new CodedError('USER_MCP_ENV_INVALID');
    }
    for (const [key, value] of Object.entries(env)) {
      if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(key) || FORBIDDEN_ENV.test(key) || typeof value !== 'string' ||
          value.includes('\0')) throw new CodedError('USER_MCP_ENV_INVALID');
    }
    saved.env = { ...env };
  }
  return { name, definition: saved };
}

const clip = (value, chars) => (typeof value === 'string' ? value.slice(0, chars) : '');

// The tools a probe found: name, description, the parameter schema when it
// fits (null otherwise) and whether the server declares the tool read-only.
function toolsOf(result) {
  const tools = Array.isArray(result?.tools) ? result.tools : [];
  let budget = SCHEMAS_BYTES;
  return tools.filter((t) => t && typeof t.name === 'string').slice(0, TOOLS_KEPT).map((t) => {
    const declared = t.inputSchema && typeof t.inputSchema === 'object' && !Array.isArray(t.inputSchema)
      ? t.inputSchema : null;
    const bytes = declared ? Buffer.byteLength(JSON.stringify(declared), 'utf8') : 0;
    const schema = declared && bytes <= SCHEMA_BYTES && bytes <= budget ? declared : null;
    if (schema) budget -= bytes;
    return {
      name: clip(t.name, TOOL_NAME_CHARS), description: clip(t.description, TOOL_DESCRIPTION_CHARS), schema,
      readOnly: t.annotations?.readOnlyHint === true,
    };
  });
}

// The key's handle never leaves this host: a view says only whether one is kept.
function keyView(entry) {
  const { auth } = entry.definition;
  if (auth === 'token') {
    return {
      auth: 'token', tokenEnv: entry.definition.tokenEnv, credentialConnectorId: credentialConnectorId(entry.connectorId),
      credentialRevision: String(entry.credentialRevision ?? 0), hasKey: typeof entry.credentialRef === 'string',
    };
  }
  if (auth === 'oauth') return { auth: 'oauth', url: entry.definition.url, signedIn: entry.signedIn === true };
  return { auth: 'none' };
}

function view(server) {
  return {
    connectorId: server.connectorId, name: server.name, transport: server.definition.transport,
    command: server.definition.command ?? null, args: server.definition.args ?? [],
    tools: server.tools.map(({ name, description }) => ({ name, description })),
    launchDigest: server.launchDigest,
    addedAt: server.addedAt, checkedAt: server.checkedAt, ...keyView(server),
  };
}

const page = (text) => `<!doctype html><meta charset="utf-8"><title>Ostrel</title><p>${text}</p>`;

// A sign-in's redirect listener on 127.0.0.1: the first redirect that
// carries the sign-in's `state` settles it with its code (or its refusal).
// `expired()` is called when it has been open too long.
function listenForRedirect(state, operationId, expired) {
  return new Promise((resolve, reject) => {
    let settle;
    const outcome = new Promise((done) => { settle = done; });
    const server = createServer((request, response) => {
      let url;
      try {
        url = new URL(request.url, 'http://127.0.0.1');
      } catch {
        url = null;
      }
      if (request.method !== 'GET' || url?.pathname !== '/callback') {
        response.writeHead(404).end();
        return;
      }
      const headers = { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' };
      if (url.searchParams.get('state') !== state) {
        response.writeHead(400, headers).end(page('这个登录链接已失效，请回到 Ostrel 重新登录。'));
        return;
      }
      const code = url.searchParams.get('code');
      settle(code ? { code } : { error: 'USER_MCP_AUTHORIZATION_DENIED' });
      response.writeHead(200, headers).end(page(code ? '登录完成，可以回到 Ostrel 了。' : '登录没有完成，请回到 Ostrel 再试一次。'));
    });
    server.on('error', () => reject(new CodedError('USER_MCP_SIGN_IN_UNAVAILABLE')));
    server.listen(0, '127.0.0.1', () => {
      // Ends the sign-in; a "wait" still running answers `code`.
      const close = (code = 'USER_MCP_SIGN_IN_EXPIRED') => {
        clearTimeout(expiry);
        server.close();
        server.closeAllConnections();
        settle({ error: code });
      };
      const expiry = setTimeout(expired, SIGN_IN_OPEN_MS);
      expiry.unref();
      server.unref();
      resolve({
        redirectUri: `http://127.0.0.1:${server.address().port}/callback`, state, operationId, close,
        // The outcome, or null when none came within `ms`.
        next: (ms) => {
          let timer;
          const late = new Promise((done) => { timer = setTimeout(() => done(null), ms); });
          return Promise.race([outcome, late]).finally(() => clearTimeout(timer));
        },
      });
    });
  });
}

// `ownerCall(operation, input, waitMs)` asks the desktop and resolves with
// its result or rejects with its code.
export function createUserMcp(dataDir, ownerCall) {
  const root = join(dataDir, 'user-mcp-v1');
  const instancesRoot = join(dataDir, 'user-mcp-data-v1');
  const drafts = new Map(); // operationId -> { name, definition, instanceId, tools?, launchDigest? }

  const stored = durableList(root, 'servers.json', 'servers', 'user MCP servers', 'USER_MCP_STORAGE_UNAVAILABLE');
  const store = stored.doc;
  // {credentialRef, instanceId, definition, run}: `run` tells this process's
  // sign-ins from those a restart left.
  const begun = durableList(root, 'sign-ins.json', 'signIns', 'user MCP sign-ins', 'USER_MCP_STORAGE_UNAVAILABLE');
  const run = randomUUID();

  const findServer = (connectorId) => {
    const server = store.servers.find((s) => s.connectorId === connectorId);
    if (!server) throw new CodedError('USER_MCP_SERVER_UNKNOWN');
    return server;
  };

  // Runs `execution` once on the server; its answer's result, or its code.
  async function execute(id, execution, entry, launchDigest, interactive = false, waitMs = EXECUTE_WAIT_MS) {
    const answer = await ownerCall('user-mcp.execute', {
      operationId: id,
      execution,
      instanceId: entry.instanceId,
      interactive,
      launchDigest,
      credentialRef: entry.credentialRef ?? null,
    }, waitMs);
    if (!answer || typeof answer !== 'object') throw new CodedError('USER_MCP_RESPONSE_INVALID');
    if (answer.ok !== true) {
      const code = typeof answer.error === 'string' ? answer.error : 'USER_MCP_CONNECTION_FAILED';
      // A refused sign-in shows as such until the person signs in again.
      if (code === 'USER_MCP_AUTH_REQUIRED' && entry.signedIn === true) {
        entry.signedIn = false;
        if (store.servers.includes(entry)) stored.save();
      }
      throw new CodedError(code);
    }
    // A sign-in's run that failed after renewing its tokens: the native host kept them.
    const failed = entry.definition.auth === 'oauth' ? answer.result?.userMcpFailure : undefined;
    if (failed && typeof failed === 'object') {
      const error = new CodedError(typeof failed.code === 'string' && /^USER_MCP_[A-Z_]{0,86}$/.test(failed.code)
        ? failed.code : 'USER_MCP_CONNECTION_FAILED');
      error.tokensKept = true;
      throw error;
    }
    // Only a sandboxed launch has a digest.
    const sandboxed = entry.definition.transport === 'stdio';
    if (sandboxed ? typeof answer.launchDigest !== 'string' : answer.launchDigest !== null) {
      throw new CodedError('USER_MCP_RESPONSE_INVALID');
    }
    return answer;
  }

  const found = (answer) => ({ tools: toolsOf(answer.result), serverInfo: answer.result?.serverInfo ?? null,
    launchDigest: answer.launchDigest });

  async function probeOnce(id, entry, launchDigest) {
    return found(await execute(id, { operation: 'probe', definition: entry.definition }, entry, launchDigest));
  }

  const signIns = new Map(); // entry -> its redirect listener
  const sweeping = new Map(); // credentialRef -> its sweep under way

  const unrecord = (credentialRef) => {
    const at = begun.doc.signIns.findIndex((r) => r.credentialRef === credentialRef);
    if (at < 0) return;
    begun.doc.signIns.splice(at, 1);
    // Left on disk, it is swept once more at the next start: harmless.
    try {
      begun.save();
    } catch {
      // Logged by the list.
    }
  };

  // Written before the first step runs, so no pending state exists that a restart could lose track of.
  const record = (entry) => {
    const entryRecord = { credentialRef: entry.credentialRef, instanceId: entry.instanceId, definition: entry.definition,
      run };
    const at = begun.doc.signIns.findIndex((r) => r.credentialRef === entry.credentialRef);
    const before = at < 0 ? null : begun.doc.signIns[at];
    begun.change(() => (at < 0 ? begun.doc.signIns.push(entryRecord) : begun.doc.signIns.splice(at, 1, entryRecord)),
      () => (at < 0 ? begun.doc.signIns.pop() : begun.doc.signIns.splice(at, 1, before)));
    return entryRecord;
  };

  // The pending client and verifier under a sign-in's handle let go of;
  // tokens held from before stay. A saved server learns whether it is
  // still signed in. On failure the record stays for the next start.
  function sweep(signInRecord) {
    const { credentialRef } = signInRecord;
    const done = execute(randomUUID(), { operation: 'probe', definition: signInRecord.definition,
      authorization: { abandon: true } }, signInRecord, null)
      .then((answer) => answer.result?.signedIn === true, (error) => {
        // Nothing is kept under the handle.
        if (error?.code === 'USER_MCP_AUTH_REQUIRED') return false;
        throw error;
      })
      .then((signedIn) => {
        const server = store.servers.find((s) => s.credentialRef === credentialRef);
        if (server && server.signedIn !== signedIn) {
          server.signedIn = signedIn;
          stored.save();
        }
        unrecord(credentialRef);
      })
      // A failed sweep keeps the sign-in record; the next start sweeps it again.
      .catch(() => {})
      .finally(() => {
        if (sweeping.get(credentialRef) === done) sweeping.delete(credentialRef);
      });
    sweeping.set(credentialRef, done);
    return done;
  }

  // The sign-ins an earlier run of this host left unfinished.
  const sweepLeftovers = () => {
    for (const r of [...begun.doc.signIns]) if (r.run !== run && !sweeping.has(r.credentialRef)) sweep(r);
  };

  // Ends the entry's sign-in; `code` is what a "wait" still running
  // answers. What its first step left is swept unless `handedOn` (the
  // code is being exchanged, or a new first step replaces it).
  const endSignIn = (entry, code, handedOn = false) => {
    const listener = signIns.get(entry);
    if (!listener) return;
    signIns.delete(entry);
    listener.close(code);
    if (!handedOn) sweep(listener.record);
  };

  // Signed in: the tokens are under the handle, nothing is left to sweep.
  const signedIn = (entry) => {
    entry.signedIn = true;
    if (store.servers.includes(entry)) stored.save();
    unrecord(entry.credentialRef);
  };

  // "begin": a listener, and the address the person opens; "wait": the
  // redirect's code exchanged by the native host, then the server probed.
  async function signIn(id, entry, step) {
    if (step === 'begin') {
      endSignIn(entry, undefined, true);
      // A sweep still running must not land on the new first step's state.
      await sweeping.get(entry.credentialRef);
      const listener = await listenForRedirect(randomBytes(24).toString('base64url'), id, () => {
        if (signIns.get(entry) === listener) endSignIn(entry, 'USER_MCP_SIGN_IN_EXPIRED');
      });
      try {
        listener.record = record(entry);
      } catch (error) {
        listener.close();
        throw error;
      }
      signIns.set(entry, listener);
      try {
        const answer = await execute(id, { operation: 'probe', definition: entry.definition,
          authorization: { redirectUri: listener.redirectUri, state: listener.state } }, entry, null, true);
        const url = answer.result?.authorization?.url;
        if (typeof url !== 'string' || !/^https?:\/\/[^/]/.test(url) || Buffer.byteLength(url, 'utf8') > URL_BYTES) {
          throw new CodedError('USER_MCP_RESPONSE_INVALID');
        }
        return { authorizationUrl: url };
      } catch (error) {
        endSignIn(entry);
        throw error;
      }
    }
    if (step !== 'wait') throw new CodedError('USER_MCP_PROTOCOL_ERROR');
    const listener = signIns.get(entry);
    if (!listener) throw new CodedError('USER_MCP_SIGN_IN_UNKNOWN');
    const outcome = await listener.next(SIGN_IN_WAIT_MS);
    // Still open: the person may not have finished; "wait" may be asked again.
    if (outcome === null) throw new CodedError('USER_MCP_SIGN_IN_PENDING');
    if (outcome.error) {
      endSignIn(entry);
      throw new CodedError(outcome.error);
    }
    endSignIn(entry, undefined, true);
    let answer;
    try {
      answer = await execute(id, { operation: 'probe', definition: entry.definition, authorization: {
        redirectUri: listener.redirectUri, state: listener.state, code: outcome.code } }, entry, null, true,
      SIGN_IN_EXCHANGE_MS);
    } catch (error) {
      if (error?.tokensKept !== true) {
        sweep(listener.record);
        throw error;
      }
      // Signed in, but the server's first answer failed: the tokens stay,
      // so this probe, or any later one, needs no new sign-in.
      signedIn(entry);
      answer = await execute(id, { operation: 'probe', definition: entry.definition }, entry, null);
    }
    signedIn(entry);
    return found(answer);
  }

  // The stored sign-in revoked and emptied; a server never signed in has none.
  async function forgetSignIn(entry) {
    endSignIn(entry, undefined, true);
    if (entry.definition.auth !== 'oauth') return;
    await sweeping.get(entry.credentialRef);
    await execute(randomUUID(), { operation: 'probe', definition: entry.definition, authorization: { forget: true } },
      entry, null).then(() => unrecord(entry.credentialRef), (error) => {
      if (error?.code === 'USER_MCP_AUTH_REQUIRED') unrecord(entry.credentialRef);
    });
  }

  function configure(id, definition) {
    const checked = checkDefinition(definition);
    if (!drafts.has(id) && drafts.size >= DRAFTS_LIMIT) drafts.delete(drafts.keys().next().value);
    // The id it is saved under is known from here on, so its key can be staged before the first probe.
    // A draft configured again keeps its ids and the key staged for it.
    const previous = drafts.get(id);
    const draft = previous ? { ...previous, ...checked, tools: undefined, launchDigest: undefined, probed: false }
      : { ...checked, instanceId: randomBytes(32).toString('hex'), connectorId: randomUUID() };
    if (previous && previous.definition.auth !== checked.definition.auth) {
      endSignIn(previous);
      for (const key of ['credentialRef', 'credentialRevision', 'stageId', 'signedIn']) delete draft[key];
    }
    // A sign-in's state is kept by the native host under a handle made here.
    if (checked.definition.auth === 'oauth' && !draft.credentialRef) draft.credentialRef = randomUUID();
    drafts.set(id, draft);
    return draft;
  }

  // The draft or saved server that needs a key and whose credential connector id is `id`.
  const keyed = (id) => {
    if (typeof id !== 'string' || !CREDENTIAL_CONNECTOR.test(id)) throw new CodedError('USER_MCP_PROTOCOL_ERROR');
    const entry = [...store.servers, ...drafts.values()].find((e) => e.definition.auth === 'token' &&
      credentialConnectorId(e.connectorId) === id.toLowerCase());
    if (!entry) throw new CodedError('USER_MCP_SERVER_UNKNOWN');
    return entry;
  };

  const operations = {
    info: () => ({ servers: store.servers.map(view) }),
    configure: (input) => {
      const id = operationId(input);
      const draft = configure(id, input.definition);
      return { operationId: id, name: draft.name, definition: draft.definition, ...keyView(draft) };
    },
    probe: async (input) => {
      const id = operationId(input);
      const step = input.authorization;
      if (step !== undefined && typeof step !== 'string') throw new CodedError('USER_MCP_PROTOCOL_ERROR');
      if (typeof input.connectorId === 'string') {
        const server = findServer(input.connectorId);
        if (step !== undefined && server.definition.auth !== 'oauth') throw new CodedError('USER_MCP_PROTOCOL_ERROR');
        const found = step !== undefined ? await signIn(id, server, step) : await probeOnce(id, server, server.launchDigest);
        if (found.authorizationUrl) return { connectorId: server.connectorId, name: server.name, ...found };
        // It may have been removed while it ran.
        if (store.servers.includes(server)) {
          server.tools = found.tools;
          server.checkedAt = nowIso();
          stored.save();
        }
        return { connectorId: server.connectorId, name: server.name, ...found };
      }
      let draft = drafts.get(id);
      if (!draft) {
        if (input.definition === undefined) throw new CodedError('USER_MCP_OPERATION_UNKNOWN');
        draft = configure(id, input.definition);
      }
      if (step !== undefined && draft.definition.auth !== 'oauth') throw new CodedError('USER_MCP_PROTOCOL_ERROR');
      const found = step !== undefined ? await signIn(id, draft, step) : await probeOnce(id, draft, null);
      if (found.authorizationUrl) return { operationId: id, name: draft.name, ...found };
      draft.tools = found.tools;
      draft.launchDigest = found.launchDigest;
      draft.probed = true;
      return { operationId: id, name: draft.name, ...found };
    },
    commit: (input) => {
      const id = operationId(input);
      // A commit repeated after a restart finds its server saved.
      const done = store.servers.find((s) => s.operationId === id);
      if (done) return { server: view(done) };
      const draft = drafts.get(id);
      if (!draft) throw new CodedError('USER_MCP_OPERATION_UNKNOWN');
      if (draft.probed !== true) throw new CodedError('USER_MCP_NOT_PROBED');
      if (store.servers.some((s) => s.name === draft.name)) throw new CodedError('USER_MCP_NAME_EXISTS');
      if (store.servers.length >= SERVERS_LIMIT) throw new CodedError('USER_MCP_BUSY');
      const now = nowIso();
      const server = {
        connectorId: draft.connectorId, name: draft.name, definition: draft.definition, instanceId: draft.instanceId,
        launchDigest: draft.launchDigest, tools: draft.tools ?? [], addedAt: now, checkedAt: now, operationId: id,
      };
      if (draft.credentialRef) {
        Object.assign(server, { credentialRef: draft.credentialRef, credentialRevision: draft.credentialRevision,
          stageId: draft.stageId });
      }
      if (draft.definition.auth === 'oauth') server.signedIn = draft.signedIn === true;
      stored.change(() => store.servers.push(server), () => store.servers.pop());
      drafts.delete(id);
      return { server: view(server) };
    },
    tools: (input) => {
      const server = findServer(input && input.connectorId);
      return { connectorId: server.connectorId, name: server.name, tools: server.tools };
    },
    // One call of a tool the server had when it was last probed.
    call: async (input) => {
      const id = operationId(input);
      const server = findServer(input.connectorId);
      if (typeof input.tool !== 'string' || !server.tools.some((t) => t.name === input.tool)) {
        throw new CodedError('USER_MCP_TOOL_INVALID');
      }
      const args = input.arguments ?? {};
      if (!args || typeof args !== 'object' || Array.isArray(args)) throw new CodedError('USER_MCP_TOOL_INVALID');
      if (Buffer.byteLength(JSON.stringify(args), 'utf8') > ARGUMENTS_BYTES) throw new CodedError('USER_MCP_REQUEST_LIMIT');
      // The run's own failure is the call's outcome, so the agent sees its code.
      try {
        const answer = await execute(id, { operation: 'call', definition: server.definition, tool: input.tool,
          arguments: args }, server, server.launchDigest);
        return { connectorId: server.connectorId, tool: input.tool, ok: true, result: answer.result ?? null };
      } catch (error) {
        if (typeof error?.code !== 'string') throw error;
        return { connectorId: server.connectorId, tool: input.tool, ok: false, error: error.code };
      }
    },
    // A staged key committed for a draft or a saved server that needs one;
    // the same stage committed again answers what it did the first time.
    credential: (input) => {
      const entry = keyed(input && input.connectorId);
      if (!isRecord(CREDENTIAL_COMMIT, input) || !UUID.test(input.credentialRef) ||
          !DECIMAL.test(input.expectedRevision)) {
        throw new CodedError('USER_MCP_PROTOCOL_ERROR');
      }
      const stageId = typeof input.stageId === 'string' ? input.stageId : null;
      const repeated = stageId !== null && entry.stageId === stageId && entry.credentialRef === input.credentialRef;
      if (!repeated) {
        if (Number(input.expectedRevision) !== (entry.credentialRevision ?? 0)) throw new CodedError('revision_conflict');
        const before = { credentialRef: entry.credentialRef, credentialRevision: entry.credentialRevision,
          stageId: entry.stageId };
        const apply = () => Object.assign(entry, { credentialRef: input.credentialRef,
          credentialRevision: (entry.credentialRevision ?? 0) + 1, stageId });
        if (store.servers.includes(entry)) stored.change(apply, () => Object.assign(entry, before));
        else apply();
      }
      return { connectorId: credentialConnectorId(entry.connectorId), revision: String(entry.credentialRevision) };
    },
    // Whether a stage was committed, for an agent host that lost the answer.
    credentialLookup: (input) => {
      const entries = [...store.servers, ...drafts.values()];
      const found = input && typeof input.stageId === 'string' && entries.find((e) => e.stageId === input.stageId &&
        e.credentialRef === input.credentialRef);
      return found ? { committed: true, configuration: { connectorId: credentialConnectorId(found.connectorId),
        revision: String(found.credentialRevision) } } : { committed: false, configuration: null };
    },
    cancel: (input) => {
      const id = operationId(input);
      // A sign-in waiting for the browser under this operation ends with it.
      for (const [entry, listener] of signIns) if (listener.operationId === id) endSignIn(entry, 'USER_MCP_CANCELLED');
      return ownerCall('user-mcp.cancel', { operationId: id }, EXECUTE_WAIT_MS);
    },
    discard: async (input) => {
      if (input && typeof input.connectorId === 'string') {
        const at = store.servers.findIndex((s) => s.connectorId === input.connectorId);
        if (at < 0) return { discarded: false, connectorId: input.connectorId };
        await forgetSignIn(store.servers[at]);
        const now = store.servers.findIndex((s) => s.connectorId === input.connectorId);
        if (now < 0) return { discarded: false, connectorId: input.connectorId };
        const [server] = stored.change(() => store.servers.splice(now, 1),
          (removed) => store.servers.splice(now, 0, ...removed));
        // Its private data goes with it.
        if (/^[0-9a-f]{64}$/.test(server.instanceId)) {
          rmSync(join(instancesRoot, server.instanceId), { recursive: true, force: true });
        }
        return { discarded: true, connectorId: server.connectorId };
      }
      const id = operationId(input);
      const draft = drafts.get(id);
      drafts.delete(id);
      if (draft) await forgetSignIn(draft);
      if (draft) rmSync(join(instancesRoot, draft.instanceId), { recursive: true, force: true });
      return { discarded: Boolean(draft) };
    },
  };

  // The agent-owner request: the identity the desktop added, then
  // {request: {operation: "user-mcp.<name>", input}}. `sweepLeftovers`
  // is called once the owner channel is up.
  return {
    sweepLeftovers,
    handlers: { 'agent-owner.user-mcp': (payload) => {
      if (!isRecord(AGENT_OWNER_REQUEST, payload)) throw new CodedError('protocol_error');
      const request = payload.request;
      const operation = request && typeof request.operation === 'string' && request.operation.startsWith('user-mcp.')
        ? request.operation.slice('user-mcp.'.length) : null;
      if (!OPERATIONS.has(operation)) throw new CodedError('protocol_error');
      return operations[operation](request.input ?? null);
    } },
  };
}
