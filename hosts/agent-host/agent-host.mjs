// The agent host: started by ostrel-desktop with "--stdio", it reads one
// desktop request per line on standard input and writes its replies and
// events on standard output ("runvale-desktop/v1"). It starts
// ostrel-native-host in service mode and speaks "runvale-native/v2" with it,
// which keeps the conversations and model services and calls the models.
// It ends when its standard input ends.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, realpathSync, statSync } from 'node:fs';
import { isAbsolute, join } from 'node:path';
import { createInterface } from 'node:readline';

import {
  BUILD_VERSION, DESKTOP_PROTOCOL, DISCOVERY_POLICIES, FEED_TOOLS, HostError, MODEL_SERVICES, NATIVE_PROTOCOL,
  SERVICE_PROBES, bootstrapPayload,
  callArguments, chunkText, collectToolCalls, contextOutput, contextRequest, durableEvent, errorObject, insideRoot,
  isUuid, liveEvent,
  modelOpenPayload, offeredTools, serviceBinding, snapshotEvent, sourceCandidate, turnPrompt,
} from './worker.mjs';
import { TABRA_LOCAL, tabraMethods } from './tabra-tasks.mjs';

const LINE_LIMIT = 33_554_432;
// Model calls one turn may make: each after the tool results of the last.
const MAX_MODEL_CALLS = 8;
// How long an owner request waits for the desktop's answer.
const OWNER_REPLY_MS = 30_000;
// Variables the native host gets from this process's environment, beyond its own settings.
const KEPT_ENVIRONMENT = ['PATH', 'HOME', 'TMPDIR', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR',
  'OSTREL_TEST_CONNECT_TO', 'OSTREL_TEST_CA_FILE'];

function options(argv) {
  const found = {};
  for (let i = 0; i + 1 < argv.length; i += 2) {
    if (!argv[i].startsWith('--')) break;
    if (argv[i] === '--stdio') { found.stdio = true; i -= 1; continue; }
    found[argv[i].slice(2)] = argv[i + 1];
  }
  return found;
}

const args = options(process.argv.slice(2));
const generation = args.generation;
const principal = args.principal;

function writeLine(value) {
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
    if (!value || typeof value !== 'object' || typeof value.requestId !== 'string') return;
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

  batch(statements) {
    return this.request('batch', {
      operationId: randomUUID(),
      statements: statements.map(([statementId, params, expectedChanges]) => ({ statementId, params, expectedChanges })),
    });
  }

  async start() {
    await this.request('handshake', {
      buildVersion: BUILD_VERSION,
      requiredFeatures: ['service-probe/v1-draft', 'model-discovery/v1-draft', 'filesystem-effects/v1'],
    });
    await this.request('bootstrap', bootstrapPayload());
  }

  close() {
    this.child.stdin.end();
  }
}

const nativeRoot = join(args['db-root'] ?? '.', 'agent-host');
let native;
let nativeReady;
function nativeHost() {
  if (!native) {
    try { mkdirSync(nativeRoot, { recursive: true, mode: 0o700 }); } catch { /* the native host reports it */ }
    native = new NativeHost(args.native, nativeRoot);
    nativeReady = native.start();
  }
  return nativeReady.then(() => native).catch((error) => {
    throw error instanceof HostError ? error : new HostError('storage_unavailable');
  });
}

// ---- owner requests -----------------------------------------------------

// The desktop owns every context source; the host asks it for their content.
const ownerPending = new Map(); // requestId -> { resolve, reject, timer }

function ownerRequest(operation, source, object) {
  const requestId = randomUUID();
  const request = { requestId, operation, publication: source.publication, activation: source.activation };
  if (object !== undefined) request.object = object;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      ownerPending.delete(requestId);
      reject(new HostError('outcome_unknown'));
    }, OWNER_REPLY_MS);
    ownerPending.set(requestId, { resolve, reject, timer });
    if (!writeLine({ ownerRequest: request })) {
      clearTimeout(timer);
      ownerPending.delete(requestId);
      reject(new HostError('resource_limit'));
    }
  });
}

// A document-task request to the desktop ("tabraPermitRequest" and the
// like); its reply comes back under the matching reply key.
function desktopRequest(key, request) {
  const requestId = randomUUID();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      ownerPending.delete(requestId);
      reject(new HostError('outcome_unknown'));
    }, OWNER_REPLY_MS);
    ownerPending.set(requestId, { resolve, reject, timer, refusal: (reply) => reply.diagnostic });
    if (!writeLine({ [key]: { ...request, requestId } })) {
      clearTimeout(timer);
      ownerPending.delete(requestId);
      reject(new HostError('resource_limit'));
    }
  });
}

// Test-only (OSTREL_TEST_HOST_REQUESTS=1, which the desktop passes on only
// with its test commands): the method "test.desktopRequest" sends one
// host-to-desktop request of the kinds below as the host's own work would
// and answers the desktop's whole reply, so a test drives the desktop's
// handlers through the real protocol. Without the variable it does not exist.
const TEST_REQUEST_KEYS = new Set(['ownerRequest', 'tabraPermitRequest', 'tabraAgentRequest',
  'connectorRequest', 'veskoRequest']);
const SCRIPTABLE = new Set(['tabra.finalize', 'tabra.read', 'tabra.recordSaveResult', 'conversion.snapshot']);
const scripted = new Map(); // method -> { result, error }
const testRequests = process.env.OSTREL_TEST_HOST_REQUESTS === '1' ? {
  'test.desktopRequest': async (input) => {
    if (!input || !TEST_REQUEST_KEYS.has(input.key) || !input.request || typeof input.request !== 'object') {
      throw new HostError('protocol_error');
    }
    const requestId = typeof input.request.requestId === 'string' ? input.request.requestId : randomUUID();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        ownerPending.delete(requestId);
        reject(new HostError('outcome_unknown'));
      }, OWNER_REPLY_MS);
      ownerPending.set(requestId, { resolve, reject, timer, raw: true });
      if (!writeLine({ [input.key]: { ...input.request, requestId } })) {
        clearTimeout(timer);
        ownerPending.delete(requestId);
        reject(new HostError('resource_limit'));
      }
    });
  },
  // "test.scriptAnswer" {method, result}: the next calls of one of the
  // methods below answer `result` (or fail with `error`), so a test can
  // drive the desktop's saves without a model; {method} alone forgets it.
  'test.scriptAnswer': async (input) => {
    if (!input || !SCRIPTABLE.has(input.method)) throw new HostError('protocol_error');
    if (Object.hasOwn(input, 'result') || typeof input.error === 'string') {
      scripted.set(input.method, { result: input.result ?? null, error: input.error });
    } else scripted.delete(input.method);
    return { scripted: scripted.has(input.method) };
  },
} : {};

function acceptOwnerReply(reply) {
  if (!reply || typeof reply !== 'object' || typeof reply.requestId !== 'string') return;
  const waiter = ownerPending.get(reply.requestId);
  if (!waiter) return;
  ownerPending.delete(reply.requestId);
  clearTimeout(waiter.timer);
  if (waiter.raw) waiter.resolve(reply);
  else if (reply.ok === true) waiter.resolve(reply.value ?? null);
  else if (waiter.refusal && reply.diagnostic && typeof reply.diagnostic.reason === 'string') {
    waiter.reject(new HostError(reply.diagnostic.reason));
  } else waiter.reject(new HostError(typeof reply.reason === 'string' ? reply.reason : 'source_unavailable'));
}

// ---- context and directory grants ---------------------------------------

// Published sources by candidate id, with the activation they were published under.
const sources = new Map(); // candidateId -> { publication, activation, candidate }
// Each conversation's context: its revision, associations and working scope.
const contexts = new Map(); // conversationId -> { revision, associations, workingScope }
// Folders granted to conversations, for the life of this process.
const grants = new Map(); // scopeRef -> { scopeRef, conversationId, canonicalRoot, mode, grantedAt }
// Files the desktop staged for a conversation, with the text the UI read from them.
const attached = new Map(); // sourceRef -> { sourceRef, conversationId, name, size, sha256, text }
const ATTACHMENT_TEXT_LIMIT = 4 * 1024 * 1024;

function attachmentsOf(conversationId) {
  return [...attached.values()].filter((a) => a.conversationId === conversationId);
}

const attachmentCandidate = (a) => ({ candidateId: a.sourceRef, kind: 'attachment', title: a.name });

function contextOf(conversationId) {
  return contexts.get(conversationId) ?? { revision: 0, associations: [], workingScope: { kind: 'none' } };
}

function contextRecord(conversationId) {
  const context = contextOf(conversationId);
  return {
    conversationId, revision: String(context.revision), associations: context.associations,
    workingScope: context.workingScope,
  };
}

// The candidates whose sources a conversation's tools may read.
function contextCandidates(conversationId) {
  const context = contextOf(conversationId);
  const all = [...context.associations];
  if (context.workingScope.kind !== 'none') all.push(context.workingScope.candidate);
  for (const a of attachmentsOf(conversationId)) all.push(attachmentCandidate(a));
  return all;
}

function contextSource(conversationId, candidateId) {
  const candidate = contextCandidates(conversationId).find((c) => c.candidateId === candidateId);
  return candidate ? sources.get(candidate.handleRef) : undefined;
}

// A candidate of setContext must name a source the desktop published.
function publishedCandidate(candidate) {
  const source = candidate && sources.get(candidate.handleRef);
  if (!source || source.candidate.candidateId !== candidate.candidateId) throw new HostError('not_found');
  return source.candidate;
}

function grantsOf(conversationId) {
  return [...grants.values()].filter((grant) => grant.conversationId === conversationId);
}

const grantRecord = ({ scopeRef, conversationId, canonicalRoot, mode, grantedAt }) => ({
  scopeRef, conversationId, canonicalRoot, mode, grantedAt,
});

// The folder as this host resolves it: an existing directory other than "/".
function canonicalDirectory(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) throw new HostError('scope_denied');
  let canonical;
  try {
    canonical = realpathSync(path);
    if (!statSync(canonical).isDirectory()) throw new Error('not a directory');
  } catch {
    throw new HostError('scope_denied');
  }
  if (canonical === '/') throw new HostError('scope_denied');
  return canonical;
}

async function listDirectory(host, conversationId, path) {
  // A path outside every granted folder never reaches the native host.
  const grant = grantsOf(conversationId).find((g) => insideRoot(g.canonicalRoot, path));
  if (!grant) return { error: 'scope_denied' };
  return host.request('filesystem.effect', { root: grant.canonicalRoot, toolVersion: 'list@1', input: { path } });
}

// ---- feed tools ---------------------------------------------------------

// The approval of each feed effect in flight: the item the agent works on,
// the revision it saw and, for a capture, the vault it was let write to. The
// desktop asks for it ("feed.effectProof") while it runs the effect.
const feedEffects = new Map(); // effectId -> proof

async function feedTool(conversationId, name, args) {
  const source = contextSource(conversationId, args.candidateId);
  if (!source || source.publication.surface !== 'feed') return { error: 'not_found' };
  const signalId = source.publication.objectRef;
  // The item as the desktop holds it now: the revision this call works on.
  const metadata = await ownerRequest('metadata', source);
  const revision = metadata ? metadata.revision : null;
  const proof = { sourceSignalId: signalId, sourceVersion: revision };
  const capability = FEED_TOOLS.get(name);
  let input;
  if (capability === 'feed.read') {
    input = { signalId };
  } else if (capability === 'feed.refresh') {
    input = { subscriptionId: metadata ? metadata.sourceId : null };
  } else if (capability === 'feed.triage') {
    input = { signalId, expectedRevision: revision, action: args.action };
  } else {
    if (typeof args.recentId !== 'string') return { error: 'capture_target_invalid' };
    const target = await desktopRequest('veskoRequest', { operation: 'feed-target', payload: { recentId: args.recentId } });
    if (!target || typeof target !== 'object') return { error: 'capture_target_unavailable' };
    proof.target = { recentId: target.recentId, vaultInstanceId: target.vaultInstanceId };
    input = { signalId, expectedRevision: revision, recentId: args.recentId };
  }
  const effectId = randomUUID();
  feedEffects.set(effectId, proof);
  try {
    return await desktopRequest('veskoRequest', {
      operation: 'invocation',
      payload: { request: { operation: capability, input: { effectId, arguments: input } } },
    });
  } finally {
    feedEffects.delete(effectId);
  }
}

async function contextTool(conversationId, name, args) {
  const file = typeof args.candidateId === 'string' ? attached.get(args.candidateId) : undefined;
  if (file && file.conversationId === conversationId) {
    if (name !== 'context_read') return { error: 'unsupported' };
    // A file whose text the UI could not read (a PDF, an office file) is named only.
    return { name: file.name, text: file.text, complete: file.text.length > 0 };
  }
  const source = contextSource(conversationId, args.candidateId);
  if (!source) return { error: 'not_found' };
  const { publication } = source;
  // A selection carries its own text.
  if (name === 'context_read' && publication.kind === 'selection') {
    return { name: publication.title, text: publication.text, complete: true };
  }
  const request = contextRequest(name, publication, args);
  if (request.error) return { error: request.error };
  const value = await ownerRequest(request.operation, source, request.object);
  // A feed item's owner answers a read with its composed text.
  if (publication.surface === 'feed' && name === 'context_read') {
    if (!value || typeof value.text !== 'string') return { error: 'source_unavailable' };
    return { name: publication.title, text: value.text, complete: value.complete === true, revision: value.revision };
  }
  return contextOutput(name, value, publication.kind, publication.title);
}

// Runs one tool call of the model; every failure is the tool's output.
async function runTool(host, conversationId, name, args) {
  if (!args) return { error: 'protocol_error' };
  try {
    if (name === 'directory_list') return await listDirectory(host, conversationId, args.path);
    if (FEED_TOOLS.has(name)) return await feedTool(conversationId, name, args);
    return await contextTool(conversationId, name, args);
  } catch (error) {
    return { error: error instanceof HostError ? error.code : 'internal_error' };
  }
}

// ---- conversations ------------------------------------------------------

const subscriptions = new Map(); // subscriptionId -> conversationId
const runs = new Map(); // runId -> { conversationId, invocation, state }

function subscribersOf(conversationId) {
  return [...subscriptions].filter(([, id]) => id === conversationId).map(([sid]) => sid);
}

function broadcast(conversationId, build) {
  for (const subscriptionId of subscribersOf(conversationId)) writeLine({ event: build(subscriptionId) });
}

async function conversation(host, conversationId) {
  const rows = await host.query('conversation.get', [conversationId]);
  if (rows.length === 0) throw new HostError('not_found');
  return rows[0];
}

async function history(host, conversationId) {
  return host.query('message.list', [conversationId]);
}

const conversationRecord = (row) => ({
  conversationId: row.id, title: row.title, revision: String(row.revision), updatedAt: row.updated_at,
});

async function appendMessage(host, conversationId, { messageId, role, text, runId }) {
  const [last] = await host.query('message.last', [conversationId]);
  const seq = (last && last.seq ? last.seq : 0) + 1;
  const now = Date.now();
  await host.batch([
    ['message.insert', [conversationId, seq, messageId, role, text, runId, now], 1],
    ['conversation.touch', [conversationId, now], 1],
  ]);
  return { seq, recordedAt: now };
}

// One model call: streams its text to the subscribers and collects its tool calls.
function modelCall(host, payload, { conversationId, runId, attemptId, messageId, progress }) {
  const calls = new Map();
  let text = '';
  return new Promise((resolve) => {
    const onEvent = (event) => {
      if (event.kind === 'data') {
        collectToolCalls(calls, event.data);
        const delta = chunkText(event.data);
        if (!delta) return;
        text += delta;
        progress.revision += 1;
        const revision = progress.revision;
        broadcast(conversationId, (sid) => liveEvent(sid, {
          runId, attemptId, messageId, revision, kind: 'text.delta', payload: { text: delta },
        }));
      } else if (event.kind === 'end') {
        resolve({ end: event, text, calls: [...calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => c) });
      }
    };
    host.request('model.open', payload, onEvent)
      .catch((error) => resolve({ end: { state: 'unknown', code: error.code }, text, calls: [] }));
  });
}

async function runTurn(host, { conversationId, runId, profileId }) {
  const run = runs.get(runId);
  const attemptId = randomUUID();
  const messageId = randomUUID();
  let seq = 0;
  const durable = (kind, payload) => {
    seq += 1;
    const at = Date.now();
    broadcast(conversationId, (sid) => durableEvent(sid, { conversationId, runId, seq, kind, payload, recordedAt: at }));
  };
  const finish = (state, code) => {
    run.state = state;
    durable(state === 'completed' ? 'run.completed' : 'run.failed', code ? { state, code } : { state });
  };
  durable('run.started', { state: 'running' });
  try {
    const [profile] = await host.query('profile.get', [profileId]);
    if (!profile || profile.lifecycle !== 'active') throw new HostError('not_found');
    const [service] = await host.query('service.get', [profile.service_config_id]);
    if (!service || !service.enabled) throw new HostError('provider_unavailable');
    const binding = serviceBinding(principal, profile, service);
    const past = await history(host, conversationId);
    const candidates = contextCandidates(conversationId);
    const folders = grantsOf(conversationId);
    const tools = offeredTools({
      hasContext: candidates.length > 0, hasGrants: folders.length > 0,
      hasTables: candidates.some((c) => c.kind === 'table'),
      hasFeed: candidates.some((c) => sources.get(c.handleRef)?.publication.surface === 'feed'),
    });
    const systemPrompt = turnPrompt(candidates, folders);
    const turn = [];
    const progress = { revision: 0 };
    let text = '';
    for (let call = 1; ; call += 1) {
      const payload = modelOpenPayload({ runId, binding, history: past, turn, tools, systemPrompt });
      run.invocation = { runId, invocationId: payload.invocationId };
      const answer = await modelCall(host, payload, { conversationId, runId, attemptId, messageId, progress });
      text += answer.text;
      if (answer.end.state !== 'completed') {
        finish(answer.end.state === 'cancelled' ? 'cancelled' : 'failed', answer.end.code ?? 'outcome_unknown');
        return;
      }
      if (answer.calls.length === 0) break;
      if (call === MAX_MODEL_CALLS) {
        finish('failed', 'resource_limit');
        return;
      }
      const asked = answer.text ? [{ kind: 'text', text: answer.text }] : [];
      const results = [];
      for (const toolCall of answer.calls) {
        const toolCallId = toolCall.id || randomUUID();
        const args = callArguments(toolCall);
        asked.push({ kind: 'toolCall', toolCallId, toolName: toolCall.name, arguments: args ?? {} });
        const approved = await confirmed(conversationId, run, { durable, toolCallId, toolName: toolCall.name, args });
        const output = approved ? await runTool(host, conversationId, toolCall.name, args) : { error: 'effect_denied' };
        const failed = output && typeof output.error === 'string';
        durable('tool.completed', {
          toolCallId, toolName: toolCall.name, status: failed ? 'failed' : 'succeeded', code: failed ? output.error : null,
        });
        results.push({ kind: 'toolResult', toolCallId, output, untrusted: true });
      }
      if (run.cancelled) {
        finish('cancelled', 'cancelled');
        return;
      }
      turn.push({ role: 'assistant', parts: asked }, { role: 'tool', parts: results });
    }
    await appendMessage(host, conversationId, { messageId, role: 'assistant', text, runId });
    finish('completed');
  } catch (error) {
    finish('failed', error instanceof HostError ? error.code : 'internal_error');
  }
}

// ---- confirmations ------------------------------------------------------

// Each conversation's permission mode: "ask" stops before every folder
// access until the person answers; "auto" and "full" run the tools at once.
const permissionModes = new Map(); // conversationId -> mode
// Effects waiting for the person's answer.
const pendingEffects = new Map(); // effectId -> { conversationId, runId, resolve }
const CONFIRMED_TOOLS = new Set(['directory_list']);

function permissionMode(conversationId) {
  return permissionModes.get(conversationId) ?? 'auto';
}

// Resolves true when the tool may run: at once outside "ask", else once the
// person approved; a refusal or a cancelled run resolves false.
async function confirmed(conversationId, run, { durable, toolCallId, toolName, args }) {
  if (permissionMode(conversationId) !== 'ask' || !CONFIRMED_TOOLS.has(toolName)) return true;
  if (run.cancelled) return false;
  const effectId = randomUUID();
  const runId = run.runId;
  const answer = new Promise((resolve) => {
    pendingEffects.set(effectId, { conversationId, runId, resolve });
  });
  run.state = 'awaiting_approval';
  durable('effect.requested', { effectId, toolCallId, toolName, input: args ?? {} });
  const approved = await answer;
  if (run.state === 'awaiting_approval') run.state = 'running';
  durable('effect.resolved', { effectId, toolCallId, approved });
  return approved;
}

function settleEffects(runId, approved) {
  for (const [effectId, effect] of pendingEffects) {
    if (effect.runId !== runId) continue;
    pendingEffects.delete(effectId);
    effect.resolve(approved);
  }
}

// ---- desktop methods ----------------------------------------------------

function requireText(input, key) {
  if (!input || typeof input[key] !== 'string' || input[key].length === 0) throw new HostError('protocol_error');
  return input[key];
}

const preparedPackages = new Map(); // operationId -> prepared package

const methods = {
  handshake: async (input) => {
    if (!input || input.buildVersion !== BUILD_VERSION || input.protocolVersion !== DESKTOP_PROTOCOL ||
        input.generation !== generation) throw new HostError('unsupported_schema');
    return { buildVersion: BUILD_VERSION, protocolVersion: DESKTOP_PROTOCOL, generation };
  },
  'tabra.health': async () => ({ visualVerifier: 'unavailable' }),
  ...tabraMethods({ principal, desktopRequest }),
  ...testRequests,
  // The folder a message's locator names: one granted to its conversation.
  'messageDirectory.resolve': async (input) => {
    const id = requireText(input, 'conversationId');
    requireText(input, 'messageId');
    const grant = grants.get(requireText(input, 'locatorRef'));
    if (!grant || grant.conversationId !== id) throw new HostError('not_found');
    return { path: grant.canonicalRoot };
  },
  // The host keeps no context of vault documents, so a moved note leaves
  // nothing behind to invalidate.
  'knowledge.invalidateMovedObject': async () => ({ updated: true }),
  // A remote package's agent-side resources: prepare checks the roots it
  // names, bind confirms a prepared package. The host reads the roots from
  // its command line, so they take effect at its next start.
  'distribution.prepare': async (input) => {
    const packageId = requireText(input, 'packageId');
    const operationId = requireText(input, 'operationId');
    for (const key of ['pressRoot', 'craftRoot']) {
      const root = input[key];
      if (root === null || root === undefined) continue;
      if (typeof root !== 'string' || !isAbsolute(root) || !statSync(root, { throwIfNoEntry: false })?.isDirectory()) {
        throw new HostError('distribution_invalid');
      }
    }
    if (input.pressDigest !== null && input.pressDigest !== undefined &&
        (typeof input.pressDigest !== 'string' || !/^[0-9a-f]{64}$/.test(input.pressDigest))) throw new HostError('distribution_invalid');
    preparedPackages.set(operationId, { packageId, pressRoot: input.pressRoot ?? null, pressDigest: input.pressDigest ?? null, craftRoot: input.craftRoot ?? null });
    return { packageId, operationId, prepared: true };
  },
  'distribution.bind': async (input) => {
    const packageId = requireText(input, 'packageId');
    const operationId = requireText(input, 'operationId');
    const prepared = preparedPackages.get(operationId);
    if (!prepared || prepared.packageId !== packageId) throw new HostError('distribution_unprepared');
    preparedPackages.delete(operationId);
    return { packageId, operationId, bound: true };
  },

  createConversation: async (input, host) => {
    const id = requireText(input, 'conversationId');
    const rows = await host.query('conversation.get', [id]);
    if (rows.length === 0) {
      // A concurrent create of the same id leaves one row either way.
      await host.batch([['conversation.insert', [id, Date.now()], 1]]).catch(() => {});
    }
    return conversationRecord(await conversation(host, id));
  },
  listConversations: async (input, host) => {
    const limit = input && Number.isInteger(input.limit) ? input.limit : 50;
    const query = input && typeof input.query === 'string' ? input.query : '';
    const rows = await host.query('conversation.list', [`%${query}%`, limit]);
    return { conversations: rows.map(conversationRecord), cursor: null };
  },
  renameConversation: async (input, host) => {
    const id = requireText(input, 'conversationId');
    await conversation(host, id);
    await host.batch([['conversation.rename', [id, input.title, Number(input.expectedRevision), Date.now()], 1]])
      .catch(() => { throw new HostError('revision_conflict'); });
    return conversationRecord(await conversation(host, id));
  },
  readHistory: async (input, host) => {
    const id = requireText(input, 'conversationId');
    await conversation(host, id);
    const rows = await history(host, id);
    return { conversationId: id, messages: rows.slice(-input.limit).map(messageRecord) };
  },
  subscribe: async (input, host) => {
    const id = requireText(input, 'conversationId');
    await conversation(host, id);
    const subscriptionId = randomUUID();
    subscriptions.set(subscriptionId, id);
    const rows = await history(host, id);
    const runStates = {};
    for (const [runId, run] of runs) if (run.conversationId === id) runStates[runId] = run.state;
    // The snapshot follows the reply.
    setImmediate(() => writeLine({ event: snapshotEvent(subscriptionId, {
      conversationId: id, throughSeq: rows.length ? rows[rows.length - 1].seq : 0,
      messages: rows.map(messageRecord), runStates,
    }) }));
    return { subscriptionId };
  },
  unsubscribe: async (input) => ({ unsubscribed: subscriptions.delete(requireText(input, 'subscriptionId')) }),
  send: async (input, host) => {
    const conversationId = requireText(input, 'conversationId');
    await conversation(host, conversationId);
    if (typeof input.modelProfileId !== 'string') throw new HostError('not_found');
    const text = input.inputParts.map((part) => part.text).join('');
    const runId = randomUUID();
    const messageId = randomUUID();
    await appendMessage(host, conversationId, { messageId, role: 'user', text, runId });
    runs.set(runId, { runId, conversationId, state: 'running' });
    setImmediate(() => runTurn(host, { conversationId, runId, profileId: input.modelProfileId }));
    return { conversationId, runId, messageId, state: 'running' };
  },
  cancel: async (input, host) => {
    const run = runs.get(requireText(input, 'runId'));
    if (!run) throw new HostError('not_found');
    // A run waiting for a confirmation has no model call to stop.
    if (run.state === 'awaiting_approval') {
      run.cancelled = true;
      settleEffects(input.runId, false);
      return { runId: input.runId, cancelRequested: true, state: 'cancelling' };
    }
    if (!run.invocation) return { runId: input.runId, cancelRequested: true, state: run.state };
    const status = await host.request('model.cancel', run.invocation);
    return { runId: input.runId, cancelRequested: true, state: status.state };
  },

  'feed.effectProof': async (input) => {
    const proof = input && typeof input.effectId === 'string' ? feedEffects.get(input.effectId) : undefined;
    if (!proof) throw new HostError('not_found');
    return proof;
  },
  readPermissionMode: async (input) => {
    const id = requireText(input, 'conversationId');
    return { conversationId: id, mode: permissionMode(id) };
  },
  setPermissionMode: async (input) => {
    const id = requireText(input, 'conversationId');
    if (!['auto', 'full', 'ask'].includes(input.mode)) throw new HostError('protocol_error');
    permissionModes.set(id, input.mode);
    // Leaving "ask" answers nothing on the person's behalf: waiting effects stay.
    return { conversationId: id, mode: input.mode };
  },
  confirmEffect: async (input) => {
    const id = requireText(input, 'conversationId');
    const effectId = requireText(input, 'effectId');
    const effect = pendingEffects.get(effectId);
    if (!effect || effect.conversationId !== id) throw new HostError('not_found');
    pendingEffects.delete(effectId);
    effect.resolve(input.approved === true);
    return { effectId, approved: input.approved === true };
  },

  'ownerSource.publish': async (input) => {
    const publication = input && input.publication;
    const activation = input && input.activation;
    if (!publication || typeof publication !== 'object' || typeof activation !== 'string') {
      throw new HostError('protocol_error');
    }
    for (const key of ['surface', 'rootRef', 'objectRef', 'kind', 'title', 'paneRef']) {
      if (typeof publication[key] !== 'string') throw new HostError('protocol_error');
    }
    const candidate = sourceCandidate(publication, activation);
    sources.set(candidate.handleRef, { publication, activation, candidate });
    return { candidate };
  },
  readContext: async (input, host) => {
    const id = requireText(input, 'conversationId');
    await conversation(host, id);
    return contextRecord(id);
  },
  // The desktop asks before it stages a picked file; this host keeps no
  // attachment stages of its own to sweep.
  'attachmentSource.collect': async () => ({}),
  // A staged file becomes context of its conversation; `segments` are the
  // texts the UI read from it.
  'attachmentSource.stage': async (input, host) => {
    const conversationId = requireText(input, 'conversationId');
    const sourceRef = requireText(input, 'sourceRef');
    const name = requireText(input, 'name');
    if (!Number.isSafeInteger(input.size) || input.size < 0 || typeof input.sha256 !== 'string'
      || !Array.isArray(input.segments)) throw new HostError('protocol_error');
    if (!input.segments.every((s) => s && typeof s.text === 'string')) throw new HostError('protocol_error');
    const text = input.segments.map((s) => s.text).join('\n');
    if (text.length > ATTACHMENT_TEXT_LIMIT) throw new HostError('resource_limit');
    await conversation(host, conversationId);
    const previous = attached.get(sourceRef);
    if (previous && previous.conversationId !== conversationId) throw new HostError('scope_denied');
    attached.set(sourceRef, { sourceRef, conversationId, name, size: input.size, sha256: input.sha256, text });
    return { sourceRef, name, size: input.size, segments: input.segments.length };
  },
  setContext: async (input, host) => {
    const id = requireText(input, 'conversationId');
    await conversation(host, id);
    const current = contextOf(id);
    if (input.expectedRevision !== String(current.revision)) throw new HostError('revision_conflict');
    const associations = (Array.isArray(input.associations) ? input.associations : []).map(publishedCandidate);
    const scope = input.workingScope;
    const workingScope = scope && scope.kind !== 'none' ? { kind: scope.kind, candidate: publishedCandidate(scope.candidate) }
      : { kind: 'none' };
    contexts.set(id, { revision: current.revision + 1, associations, workingScope });
    return contextRecord(id);
  },
  // Withdraws one candidate: an association, the working scope, or a
  // staged attachment, whose text this host then forgets.
  removeContext: async (input, host) => {
    const id = requireText(input, 'conversationId');
    const candidateId = requireText(input, 'candidateId');
    await conversation(host, id);
    const current = contextOf(id);
    if (input.expectedRevision !== String(current.revision)) throw new HostError('revision_conflict');
    const associations = current.associations.filter((c) => c.candidateId !== candidateId);
    const scoped = current.workingScope.kind !== 'none' && current.workingScope.candidate.candidateId === candidateId;
    const attachment = attached.get(candidateId);
    const ownAttachment = Boolean(attachment && attachment.conversationId === id);
    if (associations.length === current.associations.length && !scoped && !ownAttachment) {
      throw new HostError('not_found');
    }
    if (ownAttachment) attached.delete(candidateId);
    contexts.set(id, {
      revision: current.revision + 1, associations, workingScope: scoped ? { kind: 'none' } : current.workingScope,
    });
    return contextRecord(id);
  },
  requestDirectoryGrant: async (input, host) => {
    const id = requireText(input, 'conversationId');
    if (input.mode !== 'read' && input.mode !== 'readWrite') throw new HostError('protocol_error');
    const canonicalRoot = canonicalDirectory(input.path);
    await conversation(host, id);
    let grant = grantsOf(id).find((g) => g.canonicalRoot === canonicalRoot);
    if (!grant) {
      grant = { scopeRef: randomUUID(), conversationId: id, canonicalRoot };
      grants.set(grant.scopeRef, grant);
    }
    grant.mode = input.mode;
    grant.grantedAt = Date.now();
    return grantRecord(grant);
  },
  listDirectoryGrants: async (input) => ({
    grants: grantsOf(requireText(input, 'conversationId')).map(grantRecord),
  }),
  revokeDirectoryGrant: async (input) => {
    const id = requireText(input, 'conversationId');
    const grant = grants.get(requireText(input, 'scopeRef'));
    const revoked = Boolean(grant && grant.conversationId === id);
    if (revoked) grants.delete(grant.scopeRef);
    return { revoked };
  },

  commitStagedCredential: async (input, host) => {
    const staged = input && input.input;
    const receipt = input && input.receipt;
    // The desktop's staging target nests the service under "target".
    const target = staged && staged.target && typeof staged.target === 'object' ? staged.target : staged;
    if (!staged || staged.kind !== 'service' || !target || !Object.hasOwn(MODEL_SERVICES, target.modelServiceId))
      throw new HostError('protocol_error');
    const credentialRef = receipt && receipt.credentialRef;
    if (!isUuid(credentialRef)) throw new HostError('protocol_error');
    // A new configuration is named after its stage, so a lookup finds it.
    const serviceConfigId = isUuid(target.serviceConfigId) ? target.serviceConfigId
      : isUuid(receipt.stageId) ? receipt.stageId : randomUUID();
    await host.batch([['service.insert', [serviceConfigId, target.modelServiceId, credentialRef, 1], 1]]);
    const configuration = { modelServiceId: target.modelServiceId, serviceConfigId, serviceRevision: '1' };
    return { committed: true, credentialRef, configuration, ...configuration };
  },
  lookupStagedCredential: async (input, host) => {
    const receipt = input && input.receipt;
    if (!receipt || !isUuid(receipt.credentialRef) || !isUuid(receipt.stageId)) throw new HostError('protocol_error');
    const [row] = await host.query('service.get', [receipt.stageId]);
    if (!row || row.credential_ref !== receipt.credentialRef) return { credentialRef: receipt.credentialRef, committed: false };
    return { credentialRef: receipt.credentialRef, committed: true, configuration: serviceRecord(row) };
  },
  listModelServiceConfigurations: async (input, host) => ({
    configurations: (await host.query('service.list')).map(serviceRecord),
  }),
  readModelServiceConfiguration: async (input, host) => serviceRecord(await service(host, input.serviceConfigId)),
  setModelServiceEnabled: async (input, host) => {
    await service(host, input.serviceConfigId);
    await host.batch([['service.enable', [input.serviceConfigId, input.enabled ? 1 : 0,
      Number(input.expectedServiceRevision)], 1]]).catch(() => { throw new HostError('service_revision_conflict'); });
    return serviceRecord(await service(host, input.serviceConfigId));
  },
  deleteModelServiceConfiguration: async (input, host) => {
    const record = await service(host, input.serviceConfigId);
    await host.batch([['service.delete', [input.serviceConfigId, Number(input.expectedServiceRevision)], 1]])
      .catch(() => { throw new HostError('service_revision_conflict'); });
    return { deleted: true, serviceConfigId: record.id, modelServiceId: record.model_service_id };
  },
  testModelServiceConfiguration: async (input, host) => {
    const record = await service(host, input.serviceConfigId);
    const route = SERVICE_PROBES[record.model_service_id];
    if (!route) throw new HostError('probe_unsupported');
    const result = await host.request('service.probe', {
      protocol: 'runvale-service-probe/v1',
      snapshot: {
        policyRevision: route.policyRevision, modelServiceId: record.model_service_id,
        endpointPolicyRef: MODEL_SERVICES[record.model_service_id], routeId: route.routeId, method: 'GET',
        endpointClass: route.endpointClass, responseValidator: route.responseValidator, serviceConfigId: record.id,
        serviceRevision: String(record.revision), credentialRef: record.credential_ref,
      },
    });
    return { serviceConfigId: record.id, probe: result };
  },
  discoverModelServiceModels: async (input, host) => {
    const record = await service(host, input.serviceConfigId);
    const result = await host.request('service.discover', {
      protocol: 'runvale-model-discovery/v1',
      snapshot: {
        policyRevision: DISCOVERY_POLICIES[record.model_service_id], modelServiceId: record.model_service_id,
        endpointPolicyRef: MODEL_SERVICES[record.model_service_id], serviceConfigId: record.id,
        serviceRevision: String(record.revision), credentialRef: record.credential_ref,
      },
    });
    return { serviceConfigId: record.id, discovery: result };
  },
  listModelProfiles: async (input, host) => ({ profiles: (await host.query('profile.list')).map(profileRecord) }),
  readModelProfile: async (input, host) => profileRecord(await profile(host, input.profileId)),
  saveModelProfile: async (input, host) => {
    const record = await service(host, input.serviceConfigId);
    if (String(record.revision) !== input.expectedServiceRevision) throw new HostError('service_revision_conflict');
    const profileId = typeof input.profileId === 'string' ? input.profileId : randomUUID();
    const [existing] = await host.query('profile.get', [profileId]);
    const revision = existing ? existing.revision + 1 : 1;
    await host.batch([['profile.insert', [profileId, record.id, input.modelId, input.mode, revision], 1]]);
    return profileRecord(await profile(host, profileId));
  },
  setModelProfileLifecycle: async (input, host) => {
    await profile(host, input.profileId);
    await host.batch([['profile.lifecycle', [input.profileId, input.lifecycle, Number(input.expectedRevision)], 1]])
      .catch(() => { throw new HostError('revision_conflict'); });
    return profileRecord(await profile(host, input.profileId));
  },
  resolveModel: async (input, host) => {
    const record = await profile(host, input.profileId);
    if (String(record.revision) !== input.expectedRevision) throw new HostError('revision_conflict');
    return profileRecord(record);
  },
};

function messageRecord(row) {
  return { seq: String(row.seq), messageId: row.message_id, role: row.role, text: row.text, runId: row.run_id };
}
function serviceRecord(row) {
  return { serviceConfigId: row.id, modelServiceId: row.model_service_id, serviceRevision: String(row.revision),
    enabled: Boolean(row.enabled) };
}
function profileRecord(row) {
  return { profileId: row.id, serviceConfigId: row.service_config_id, modelId: row.model_id, mode: row.mode,
    revision: String(row.revision), lifecycle: row.lifecycle };
}
async function service(host, id) {
  const [row] = await host.query('service.get', [String(id)]);
  if (!row) throw new HostError('not_found');
  return row;
}
async function profile(host, id) {
  const [row] = await host.query('profile.get', [String(id)]);
  if (!row) throw new HostError('not_found');
  return row;
}

// Methods that need no native host.
const LOCAL = new Set(['handshake', 'tabra.health', 'unsubscribe', 'knowledge.invalidateMovedObject',
  'distribution.prepare', 'distribution.bind',
  'ownerSource.publish', 'feed.effectProof', 'listDirectoryGrants', 'readPermissionMode', 'setPermissionMode',
  'confirmEffect', 'revokeDirectoryGrant', 'messageDirectory.resolve', 'test.desktopRequest', 'test.scriptAnswer',
  ...TABRA_LOCAL]);

async function serve(request) {
  const { requestId, method, input } = request;
  const handler = Object.hasOwn(methods, method) ? methods[method] : null;
  try {
    const answer = scripted.get(method);
    if (answer) {
      if (answer.error) throw new HostError(answer.error);
      if (!writeLine({ requestId, result: answer.result })) writeLine({ requestId, error: errorObject('resource_limit') });
      return;
    }
    // Every other method of the protocol is answered, never left waiting.
    if (!handler) throw new HostError('job_unavailable');
    const host = LOCAL.has(method) ? null : await nativeHost();
    const result = await handler(input, host);
    if (!writeLine({ requestId, result })) writeLine({ requestId, error: errorObject('resource_limit') });
  } catch (error) {
    const code = error instanceof HostError ? error.code : 'internal_error';
    writeLine({ requestId, error: errorObject(code) });
  }
}

if (!args.stdio || !isUuid(generation)) {
  process.stderr.write('usage: agent-host.mjs --stdio --principal <id> --generation <uuid> --db-root <dir> --native <path>\n');
  process.exit(64);
}

process.stdout.on('error', () => process.exit(0));
const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => {
  let request;
  try { request = JSON.parse(line); } catch { return; }
  for (const key of ['ownerReply', 'tabraPermitReply', 'tabraAgentReply']) {
    if (request && typeof request === 'object' && Object.hasOwn(request, key)) {
      acceptOwnerReply(request[key]);
      return;
    }
  }
  if (!request || typeof request !== 'object' || typeof request.requestId !== 'string') return;
  if (typeof request.method !== 'string') {
    writeLine({ requestId: request.requestId, error: errorObject('protocol_error') });
    return;
  }
  serve(request);
});
input.on('close', () => {
  if (native) native.close();
  process.exit(0);
});
