// The extension runtime host: serves the desktop's frames on standard input
// and output (4-byte big-endian length, then 1 byte to 1 MiB of JSON). It
// keeps the official applications found in its source roots, activates and
// deactivates them on "action", hands out document-task permits under the
// current fence, and answers every operation it does not carry with an
// error frame. Diagnostics go to standard error only.
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const PROTOCOL = 'vesko-desktop/v1';
const FRAME_LIMIT = 1048576;
const LEASE_MS = 5 * 60 * 1000;

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i + 1 < argv.length; i += 2) {
    if (!argv[i].startsWith('--')) throw new Error('bad option');
    options[argv[i].slice(2)] = argv[i + 1];
  }
  return options;
}

function sha256(bytes) {
  return 'sha256:' + createHash('sha256').update(bytes).digest('hex');
}

const options = parseArgs(process.argv.slice(2));
const hostEpoch = options['host-epoch'];
const selfDigest = sha256(readFileSync(fileURLToPath(import.meta.url)));
if (!hostEpoch || selfDigest !== options['sidecar-build-digest']) process.exit(2);
const schemaPath = join(fileURLToPath(new URL('.', import.meta.url)), 'vesko-desktop-v1.schema.json');
if (sha256(readFileSync(schemaPath)) !== options['schema-digest']) process.exit(2);

// An application from a source root whose manifest names a surface.
function readApplication(root) {
  let bytes;
  try {
    bytes = readFileSync(join(root, 'manifest.json'));
  } catch {
    return null;
  }
  let manifest;
  try {
    manifest = JSON.parse(bytes.toString('utf8'));
  } catch {
    return null;
  }
  if (typeof manifest.packageId !== 'string' || typeof manifest.contributionId !== 'string' ||
      typeof manifest.surfaceId !== 'string') return null;
  return {
    packageId: manifest.packageId,
    contributionId: manifest.contributionId,
    surfaceId: manifest.surfaceId,
    sourceDigest: sha256(bytes),
    enabled: false,
    generation: 0,
    fenceToken: null,
    leaseExpiresAt: 0,
  };
}

// Applications: every source root, the installed remote packages' included.
const applications = [];
const sourceRoots = Object.entries(options).filter(([name]) => name.endsWith('-source-root')).map(([, root]) => root);
if (options['remote-source-roots-json']) {
  try {
    const remote = JSON.parse(options['remote-source-roots-json']);
    if (Array.isArray(remote)) sourceRoots.push(...remote.filter((root) => typeof root === 'string'));
  } catch {
    process.exit(2);
  }
}
for (const root of new Set(sourceRoots)) {
  const app = readApplication(root);
  if (app && !applications.some((a) => a.contributionId === app.contributionId)) applications.push(app);
}

let channelToken = null;
let ready = false;
let authorizationGeneration = 1;
let authorizationToken = randomUUID();
let verifierReady = false;
let agentRuntimeReady = false;
const permits = new Map();       // permitId -> fence
const idempotent = new Map();    // key -> { method, input, result }
const seen = new Set();          // correlation ids answered or in flight
const preparations = new Map(); // operationId -> { packageId, apps }

function send(message) {
  const body = Buffer.from(JSON.stringify({ protocol: PROTOCOL, hostEpoch, ...message }), 'utf8');
  if (body.length === 0 || body.length > FRAME_LIMIT) return;
  const header = Buffer.alloc(4);
  header.writeUInt32BE(body.length, 0);
  process.stdout.write(Buffer.concat([header, body]));
}

class HostError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

function renewLeases(now) {
  for (const app of applications) {
    if (app.enabled) app.leaseExpiresAt = now + LEASE_MS;
  }
}

function snapshot() {
  const now = Date.now();
  return {
    applications: applications.map((app) => {
      const entry = { packageId: app.packageId, contributionId: app.contributionId, surfaceId: app.surfaceId };
      if (app.enabled && app.leaseExpiresAt > now) {
        entry.activeTuple = {
          sourceDigest: app.sourceDigest,
          bindingGeneration: app.generation,
          fenceToken: app.fenceToken,
          hostEpoch,
          leaseExpiresAt: new Date(app.leaseExpiresAt).toISOString(),
        };
      }
      return entry;
    }),
    extensions: applications.map((app) => ({
      id: app.contributionId,
      installed: true,
      desiredState: app.enabled ? 'enabled' : 'disabled',
      lifecycleState: app.enabled ? (app.leaseExpiresAt > now ? 'active' : 'inactive') : 'inactive',
      permissionState: 'granted',
      removalIntent: null,
      reason: app.enabled && app.leaseExpiresAt <= now ? 'LEASE_UNAVAILABLE' : null,
    })),
  };
}

function currentFence() {
  return `${hostEpoch}:${authorizationGeneration}:${authorizationToken}`;
}

function action(input) {
  const act = input && input.action;
  if (!act || typeof act !== 'object') throw new HostError('action_invalid');
  const app = applications.find((a) => a.packageId === act.extensionId || a.contributionId === act.extensionId);
  if (!app) throw new HostError('extension_unknown');
  if (act.type === 'enable') {
    if (!app.enabled) {
      app.enabled = true;
      app.generation += 1;
      app.fenceToken = randomUUID();
    }
    app.leaseExpiresAt = Date.now() + LEASE_MS;
  } else if (act.type === 'disable') {
    app.enabled = false;
    app.fenceToken = null;
  } else {
    throw new HostError('action_invalid');
  }
  return snapshot();
}

const handlers = {
  snapshot: () => snapshot(),
  action,
  'lifecycle.maintain': () => {
    renewLeases(Date.now());
    return {};
  },
  'tabra.authorize': () => ({
    hostEpoch,
    authorization: { capabilityId: 'tabra.docx.operation', generation: authorizationGeneration, fenceToken: authorizationToken },
  }),
  'tabra.conversionAuthorize': () => ({
    hostEpoch,
    authorization: { capabilityId: 'tabra.conversion.operation', generation: authorizationGeneration, fenceToken: authorizationToken },
  }),
  'tabra.acquire': (input) => {
    if (!input || typeof input.fence !== 'string' || typeof input.permitId !== 'string') throw new HostError('input_invalid');
    if (input.fence !== currentFence()) throw new HostError('fence_stale');
    if (permits.has(input.permitId)) throw new HostError('permit_conflict');
    permits.set(input.permitId, input.fence);
    return { permitId: input.permitId };
  },
  'tabra.release': (input) => {
    if (!input || typeof input.permitId !== 'string') throw new HostError('input_invalid');
    if (!permits.delete(input.permitId)) throw new HostError('permit_unknown');
    return { released: true };
  },
  'tabra.observeVerifier': (input) => {
    verifierReady = input && input.ready === true;
    return {};
  },
  'tabra.observeAgentRuntime': (input) => {
    const now = input && input.ready === true;
    // The agent runtime going away ends the authority it held.
    if (agentRuntimeReady && !now) {
      authorizationGeneration += 1;
      authorizationToken = randomUUID();
    }
    agentRuntimeReady = now;
    return {};
  },
};

// Remote packages: prepare reads the candidate's source roots, drain stops
// the package's applications, admit puts the prepared ones in their place.
handlers['distribution.prepare'] = (input) => {
  if (!input || typeof input.packageId !== 'string' || typeof input.operationId !== 'string' ||
      !Array.isArray(input.sourceRoots)) throw new HostError('input_invalid');
  const apps = [];
  for (const root of input.sourceRoots) {
    const app = typeof root === 'string' ? readApplication(root) : null;
    if (!app || app.packageId !== input.packageId) throw new HostError('distribution_invalid');
    apps.push(app);
  }
  preparations.set(input.operationId, { packageId: input.packageId, apps });
  return { preparation: { packageId: input.packageId, operationId: input.operationId, prepared: true } };
};
handlers['distribution.drain'] = (input) => {
  if (!input || typeof input.packageId !== 'string') throw new HostError('input_invalid');
  const objectIds = [];
  for (const app of applications) {
    if (app.packageId !== input.packageId || !app.enabled) continue;
    app.enabled = false;
    app.fenceToken = null;
    objectIds.push(app.contributionId);
  }
  return { drain: { packageId: input.packageId, drained: true, objectIds } };
};
handlers['distribution.admit'] = (input) => {
  if (!input || typeof input.packageId !== 'string' || typeof input.operationId !== 'string') throw new HostError('input_invalid');
  const prepared = preparations.get(input.operationId);
  if (!prepared || prepared.packageId !== input.packageId) throw new HostError('distribution_unprepared');
  preparations.delete(input.operationId);
  for (let i = applications.length - 1; i >= 0; i -= 1) {
    if (applications[i].packageId === input.packageId) applications.splice(i, 1);
  }
  applications.push(...prepared.apps);
  const revision = sha256(Buffer.from(prepared.apps.map((app) => app.sourceDigest).join('\n'), 'utf8'));
  return { admission: { packageId: input.packageId, operationId: input.operationId, installed: true, revision } };
};

const IDEMPOTENT = new Set(['action', 'capture.commit', 'distribution.prepare', 'distribution.drain', 'distribution.admit']);

function serve(message) {
  const { correlationId, method, input, idempotencyKey } = message;
  let reply;
  try {
    if (typeof correlationId !== 'string' || typeof method !== 'string' || typeof idempotencyKey !== 'string') {
      throw new HostError('protocol_error');
    }
    if (method === 'owner-channel.bind') {
      if (channelToken !== null || !input || typeof input.token !== 'string') throw new HostError('protocol_conflict');
      channelToken = input.token;
      reply = { result: { bound: true } };
    } else if (method === 'handshake') {
      if (channelToken === null || ready) throw new HostError('protocol_conflict');
      if (!input || input.protocol !== PROTOCOL || input.schemaDigest !== options['schema-digest'] ||
          input.sidecarBuildDigest !== options['sidecar-build-digest'] || input.appDataScope !== options['app-data-scope']) {
        throw new HostError('protocol_conflict');
      }
      ready = true;
      reply = {
        result: {
          protocol: PROTOCOL, hostEpoch, schemaDigest: options['schema-digest'],
          sidecarBuildDigest: options['sidecar-build-digest'], appDataScope: options['app-data-scope'], ready: true,
        },
      };
    } else if (!ready) {
      throw new HostError('host_starting');
    } else if (typeof message.deadlineAt === 'number' && message.deadlineAt < Date.now()) {
      throw new HostError('deadline_passed');
    } else {
      const handler = handlers[method];
      if (!handler) throw new HostError('method_unknown');
      const inputText = JSON.stringify(input ?? null);
      const stored = IDEMPOTENT.has(method) ? idempotent.get(idempotencyKey) : undefined;
      if (stored && (stored.method !== method || stored.input !== inputText)) throw new HostError('idempotency_conflict');
      if (stored) {
        reply = { result: stored.result };
      } else {
        const result = handler(input);
        if (IDEMPOTENT.has(method)) idempotent.set(idempotencyKey, { method, input: inputText, result });
        reply = { result };
      }
    }
  } catch (error) {
    if (!(error instanceof HostError)) process.stderr.write(`vesko-host: ${error && error.stack}\n`);
    reply = { error: { code: error instanceof HostError ? error.code : 'internal_error' } };
  }
  send({ kind: 'response', correlationId: typeof correlationId === 'string' ? correlationId : '', ...reply });
}

function accept(message) {
  if (!message || typeof message !== 'object' || Array.isArray(message)) return false;
  if (message.protocol !== PROTOCOL || message.hostEpoch !== hostEpoch) return false;
  if (message.kind === 'request') {
    if (typeof message.correlationId === 'string') seen.add(message.correlationId);
    serve(message);
    return true;
  }
  if (message.kind === 'cancel') {
    if (typeof message.correlationId !== 'string') return false;
    send({ kind: 'cancelled', correlationId: message.correlationId, observed: seen.has(message.correlationId) });
    return true;
  }
  if (message.kind === 'owner-response') return true;
  return false;
}

let buffered = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  while (buffered.length >= 4) {
    const length = buffered.readUInt32BE(0);
    if (length === 0 || length > FRAME_LIMIT) process.exit(3);
    if (buffered.length < 4 + length) break;
    const body = buffered.subarray(4, 4 + length);
    buffered = buffered.subarray(4 + length);
    let message;
    try {
      message = JSON.parse(body.toString('utf8'));
    } catch {
      process.exit(3);
    }
    if (!accept(message)) process.exit(3);
  }
});
process.stdin.on('end', () => process.exit(0));
