// The agent host: started by ostrel-desktop with "--stdio", it reads one
// desktop request per line on standard input and writes its replies and
// events on standard output ("runvale-desktop/v1"). It starts
// ostrel-native-host in service mode and speaks "runvale-native/v2" with it,
// which keeps the conversations and model services and calls the models.
// It ends when its standard input ends.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import {
  BUILD_VERSION, DESKTOP_PROTOCOL, HostError, MODEL_SERVICES, NATIVE_PROTOCOL, bootstrapPayload, chunkText,
  durableEvent, errorObject, isUuid, liveEvent, modelOpenPayload, serviceBinding, snapshotEvent,
} from './worker.mjs';

const LINE_LIMIT = 33_554_432;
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
      requiredFeatures: ['service-probe/v1-draft', 'model-discovery/v1-draft'],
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
    const payload = modelOpenPayload({
      runId, binding: serviceBinding(principal, profile, service), history: await history(host, conversationId),
    });
    run.invocation = { runId, invocationId: payload.invocationId };
    let text = '';
    let revision = 0;
    const ended = new Promise((resolve) => {
      const onEvent = (event) => {
        if (event.kind === 'data') {
          const delta = chunkText(event.data);
          if (!delta) return;
          text += delta;
          revision += 1;
          broadcast(conversationId, (sid) => liveEvent(sid, {
            runId, attemptId, messageId, revision, kind: 'text.delta', payload: { text: delta },
          }));
        } else if (event.kind === 'end') {
          resolve(event);
        }
      };
      host.request('model.open', payload, onEvent).catch((error) => resolve({ state: 'unknown', code: error.code }));
    });
    const end = await ended;
    if (end.state === 'completed') {
      await appendMessage(host, conversationId, { messageId, role: 'assistant', text, runId });
      finish('completed');
    } else {
      finish(end.state === 'cancelled' ? 'cancelled' : 'failed', end.code ?? 'outcome_unknown');
    }
  } catch (error) {
    finish('failed', error instanceof HostError ? error.code : 'internal_error');
  }
}

// ---- desktop methods ----------------------------------------------------

function requireText(input, key) {
  if (!input || typeof input[key] !== 'string' || input[key].length === 0) throw new HostError('protocol_error');
  return input[key];
}

const methods = {
  handshake: async (input) => {
    if (!input || input.buildVersion !== BUILD_VERSION || input.protocolVersion !== DESKTOP_PROTOCOL ||
        input.generation !== generation) throw new HostError('unsupported_schema');
    return { buildVersion: BUILD_VERSION, protocolVersion: DESKTOP_PROTOCOL, generation };
  },
  'tabra.health': async () => ({ visualVerifier: 'unavailable' }),
  // The host keeps no context of vault documents, so a moved note leaves
  // nothing behind to invalidate.
  'knowledge.invalidateMovedObject': async () => ({ updated: true }),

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
    runs.set(runId, { conversationId, state: 'running' });
    setImmediate(() => runTurn(host, { conversationId, runId, profileId: input.modelProfileId }));
    return { conversationId, runId, messageId, state: 'running' };
  },
  cancel: async (input, host) => {
    const run = runs.get(requireText(input, 'runId'));
    if (!run) throw new HostError('not_found');
    if (!run.invocation) return { runId: input.runId, cancelRequested: true, state: run.state };
    const status = await host.request('model.cancel', run.invocation);
    return { runId: input.runId, cancelRequested: true, state: status.state };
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
    const result = await host.request('service.probe', {
      protocol: 'runvale-service-probe/v1',
      snapshot: {
        policyRevision: '1', modelServiceId: record.model_service_id,
        endpointPolicyRef: MODEL_SERVICES[record.model_service_id], routeId: 'models', method: 'GET',
        endpointClass: 'official', responseValidator: 'models-list', serviceConfigId: record.id,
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
        policyRevision: '1', modelServiceId: record.model_service_id,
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
const LOCAL = new Set(['handshake', 'tabra.health', 'unsubscribe', 'knowledge.invalidateMovedObject']);

async function serve(request) {
  const { requestId, method, input } = request;
  const handler = Object.hasOwn(methods, method) ? methods[method] : null;
  try {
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
