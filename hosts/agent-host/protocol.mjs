// The two lines this host speaks: its own output to the desktop (replies,
// events and host-to-desktop requests, whose answers come back on standard
// input), and the native host it starts and keeps, with its requests,
// answers and model event streams matched by request id.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { gunzipSync, gzipSync } from 'node:zlib';

import { buildRecord, isRecord, recordTable, required } from './records.mjs';
import { BUILD_VERSION, HostError, NATIVE_PROTOCOL, bootstrapPayload } from './worker.mjs';

// An answer of the native host or the desktop names the request it answers;
// a refusal's diagnostic names its reason.
const ANSWERED = recordTable(required('string', 'requestId'));
const DIAGNOSTIC = recordTable(required('string', 'reason'));
// The context owner request of a published source.
const OWNER_REQUEST = recordTable([...required('string', 'operation'), ...required('object', 'publication'),
  ...required('string', 'activation'), 'object']);

const LINE_LIMIT = 33_554_432;
// What one reply or event may give of a conversation's messages: a line to
// the desktop less room for the rest of it.
export const DESKTOP_MESSAGES_BYTES = LINE_LIMIT - 1024 * 1024;
// The longest request line the native host reads; it answers a longer one
// without its request id, so such a request is refused here, unsent.
export const NATIVE_LINE_LIMIT = 16_777_216;
// The most a compressed storage payload or result may carry unpacked.
const STORAGE_GZIP_LIMIT = 67_108_864;
// How long a host-to-desktop request waits for the desktop's answer.
export const DESKTOP_REPLY_MS = 30_000;
// Variables the native host gets from this process's environment, beyond its own settings.
const KEPT_ENVIRONMENT = ['PATH', 'HOME', 'TMPDIR', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR',
  'OSTREL_TEST_CONNECT_TO', 'OSTREL_TEST_CA_FILE'];

export function writeLine(value) {
  const text = JSON.stringify(value);
  if (Buffer.byteLength(text) + 1 > LINE_LIMIT) return false;
  process.stdout.write(`${text}\n`);
  return true;
}

// ---- the native host ----------------------------------------------------

class NativeHost {
  constructor(program, dbRoot) {
    this.generation = randomUUID();
    this.pending = new Map();
    this.streams = new Map();
    this.closed = false;
    const env = {};
    for (const name of KEPT_ENVIRONMENT) if (process.env[name] !== undefined) env[name] = process.env[name];
    this.child = spawn(program, ['--db-root', dbRoot, '--generation', this.generation], {
      stdio: ['pipe', 'pipe', 'ignore'], env,
    });
    this.child.on('error', () => this.fail());
    this.child.on('exit', () => this.fail());
    this.child.stdin.on('error', () => this.fail());
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => this.accept(line));
  }

  fail() {
    if (this.closed) return;
    this.closed = true;
    for (const { reject } of this.pending.values()) reject(new HostError('provider_unavailable'));
    this.pending.clear();
    for (const stream of this.streams.values()) stream({ kind: 'end', state: 'unknown', code: 'outcome_unknown' });
    this.streams.clear();
  }

  accept(line) {
    let value;
    try { value = JSON.parse(line); } catch { return; }
    if (!isRecord(ANSWERED, value)) return;
    if (value.event && typeof value.event === 'object') {
      const stream = this.streams.get(value.requestId);
      if (!stream) return;
      if (value.event.kind === 'end') this.streams.delete(value.requestId);
      stream(value.event);
      return;
    }
    const waiter = this.pending.get(value.requestId);
    if (!waiter) return;
    this.pending.delete(value.requestId);
    if (value.error) waiter.reject(new HostError(String(value.error.code || 'internal_error')));
    else waiter.resolve(value.result ?? null);
  }

  request(operation, payload, onEvent) {
    if (this.closed) return Promise.reject(new HostError('provider_unavailable'));
    const requestId = randomUUID();
    const line = JSON.stringify({
      schemaVersion: NATIVE_PROTOCOL, requestId, hostGeneration: this.generation, operation, payload,
    });
    if (Buffer.byteLength(line) > NATIVE_LINE_LIMIT) return Promise.reject(new HostError('resource_limit'));
    return new Promise((resolve, reject) => {
      this.pending.set(requestId, { resolve, reject });
      if (onEvent) this.streams.set(requestId, onEvent);
      this.child.stdin.write(`${line}\n`);
    }).catch((error) => {
      this.streams.delete(requestId);
      throw error;
    });
  }

  query(statementId, params = []) {
    return this.request('query', { statementId, params }).then((result) => result.rows);
  }

  // A query whose rows may pass one line: sent compressed, so its result
  // may hold up to 64 MiB and comes back compressed from 1 MiB on.
  async largeQuery(statementId, params = []) {
    const text = Buffer.from(JSON.stringify({ statementId, params }));
    const result = await this.request('query', {
      encoding: 'storage-gzip/v1', byteLength: text.length, data: gzipSync(text, { level: 1 }).toString('base64'),
    });
    if (!result || result.encoding !== 'storage-gzip/v1') return result.rows;
    let unpacked;
    try {
      unpacked = gunzipSync(Buffer.from(result.data, 'base64'), { maxOutputLength: STORAGE_GZIP_LIMIT });
    } catch {
      throw new HostError('storage_unavailable');
    }
    return JSON.parse(unpacked.toString('utf8')).rows;
  }

  // `statements` are [statementId, params, expectedChanges] triples, run in one transaction.
  batch(statements) {
    return this.request('batch', {
      operationId: randomUUID(),
      statements: statements.map(([statementId, params, expectedChanges]) => ({ statementId, params, expectedChanges })),
    });
  }

  async start(registration) {
    await this.request('handshake', {
      buildVersion: BUILD_VERSION,
      requiredFeatures: ['service-probe/v1-draft', 'model-discovery/v1-draft', 'filesystem-effects/v1'],
    });
    await this.request('bootstrap', registration);
  }

  close() {
    this.child.stdin.end();
  }
}

let native;
let nativeReady;
let stopping = false;

// A native host of its own under an existing `dbRoot`, bootstrapped with
// `registration`; the caller closes it.
export async function openNativeHost(program, dbRoot, registration) {
  const host = new NativeHost(program, dbRoot);
  try {
    await host.start(registration);
  } catch (error) {
    host.close();
    throw error;
  }
  return host;
}

// The native host, started on first use under `dbRoot` and again on the
// first use after it ended; `prepare(host)` runs on each start before any
// request is served through it.
export function nativeHost(program, dbRoot, prepare = async () => {}) {
  if (!native || (native.closed && !stopping)) {
    try { mkdirSync(dbRoot, { recursive: true, mode: 0o700 }); } catch { /* the native host reports it */ }
    const started = new NativeHost(program, dbRoot);
    native = started;
    nativeReady = started.start(bootstrapPayload()).then(() => prepare(started)).then(() => started);
  }
  return nativeReady.catch((error) => {
    throw error instanceof HostError ? error : new HostError('storage_unavailable');
  });
}

export function closeNativeHost() {
  stopping = true;
  if (native) native.close();
}

// ---- host-to-desktop requests -------------------------------------------

const desktopPending = new Map(); // requestId -> { resolve, reject, timer, mode }

// One request line under `key`; resolves with the desktop's answer as
// `mode` reads it: "value" (the value of an ok answer), "diagnostic" (as
// value, a refusal's diagnostic reason as its code) or "raw" (the whole
// answer). A `signal` that aborts stops the wait.
export function desktopRequest(key, request, { mode = 'value', timeoutMs = DESKTOP_REPLY_MS, signal } = {}) {
  const requestId = typeof request.requestId === 'string' ? request.requestId : randomUUID();
  return new Promise((resolve, reject) => {
    const settle = () => {
      clearTimeout(timer);
      desktopPending.delete(requestId);
      if (signal) signal.removeEventListener('abort', abort);
    };
    const abort = () => {
      settle();
      reject(new HostError('cancelled'));
    };
    const timer = setTimeout(() => {
      settle();
      reject(new HostError('outcome_unknown'));
    }, timeoutMs);
    if (signal?.aborted) {
      abort();
      return;
    }
    if (signal) signal.addEventListener('abort', abort, { once: true });
    desktopPending.set(requestId, {
      mode,
      resolve: (value) => { settle(); resolve(value); },
      reject: (error) => { settle(); reject(error); },
    });
    if (!writeLine({ [key]: { ...request, requestId } })) {
      settle();
      reject(new HostError('resource_limit'));
    }
  });
}

// The context owner request of a published source; `object` left out when
// undefined.
export const ownerRequestRecord = (operation, source, object) =>
  buildRecord(OWNER_REQUEST, { operation, publication: source.publication, activation: source.activation, object });

export function ownerRequest(operation, source, object, options) {
  return desktopRequest('ownerRequest', ownerRequestRecord(operation, source, object), options);
}

export const REPLY_KEYS = ['ownerReply', 'tabraPermitReply', 'tabraAgentReply', 'conversionPdfReply',
  'tabraVisualReply'];

export function acceptDesktopReply(reply) {
  if (!isRecord(ANSWERED, reply)) return;
  const waiter = desktopPending.get(reply.requestId);
  if (!waiter) return;
  if (waiter.mode === 'raw') waiter.resolve(reply);
  else if (reply.ok === true) waiter.resolve(reply.value ?? null);
  else if (waiter.mode === 'diagnostic' && isRecord(DIAGNOSTIC, reply.diagnostic)) {
    waiter.reject(new HostError(reply.diagnostic.reason));
  } else waiter.reject(new HostError(typeof reply.reason === 'string' ? reply.reason : 'source_unavailable'));
}

export function requireText(input, key) {
  if (!input || typeof input[key] !== 'string' || input[key].length === 0) throw new HostError('protocol_error');
  return input[key];
}
