// The extension runtime host: serves the desktop's frames on standard input
// and output (4-byte big-endian length, then 1 byte to 1 MiB of JSON). It
// keeps the official applications found in its source roots, activates and
// deactivates them on "action", hands out document-task permits under the
// current fence, and answers every operation it does not carry with an
// error frame. Diagnostics go to standard error only.
//
// The feed application's owner is the desktop, reached by owner requests:
// "feed.ready" once the application is activated, "feed.fence" and then
// "feed.drain" before it is deactivated, and its agent tools as tool jobs
// ("feed.tool.execute", "feed.tool.cancel" when the invocation is
// cancelled).
//
// The file editors (canvas, sheet) are served by their providers over the
// commit journal of file-editor-journal.mjs.
//
// The person's own skills and plug-ins ("user-package.") and MCP servers
// ("agent-owner.user-mcp") are served by user-resource-provider.mjs and
// user-mcp-provider.mjs, and the publishing connector's state
// ("agent-owner.connector") by edgeone-provider.mjs, with their data in
// the data folder too. The
// official applications' providers answer "surface.observe" (the four
// application surfaces, the document graph, account management), the
// web clipper's settings ("capture.read", "capture.commit") and the 随手记
// drafts ("note.", "capture.list", "capture.preview", quick-note-provider.mjs);
// a document skill is an application only with its SKILL.md.
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { canonicalJson } from './canonical-json.mjs';
import { isoAt, nowMillis } from './clock.mjs';
import { fileEditorHandlers, openJournal } from './file-editor-journal.mjs';
import { isRecord, readRecord, recordTable, required } from './records.mjs';
import { accountSurface } from './account-management-provider.mjs';
import { createDocumentGraph, GraphError } from './document-graph-provider.mjs';
import { createEdgeOneConnector } from './edgeone-provider.mjs';
import feedSurface from './feed-surface-provider.mjs';
import noteSurface from './note-surface-provider.mjs';
import { createQuickNotes } from './quick-note-provider.mjs';
import readerSurface from './reader-surface-provider.mjs';
import { CaptureError, createWebCapture } from './web-capture-provider.mjs';
import worktableSurface from './worktable-surface-provider.mjs';
import { createUserMcp } from './user-mcp-provider.mjs';
import { CodedError, createUserPackages } from './user-resource-provider.mjs';

const PROTOCOL = 'vesko-desktop/v1';
const FRAME_LIMIT = 1048576;
const LEASE_MS = 5 * 60 * 1000;

// The records the desktop sends and the manifests a bundle holds, each
// checked against its table before anything reads it.
const strings = (...names) => recordTable(required('string', ...names));
const PERMIT_REQUEST = strings('fence', 'permitId');
const PERMIT_RELEASE = strings('permitId');
const AGENT_ISSUE = strings('consumerId', 'scopeRef', 'snapshotDigest', 'toolVersion', 'inputDigest', 'effectId');
const AGENT_SCOPE = strings('consumerId', 'scopeRef');
const AGENT_FINAL = strings('consumerId', 'scopeRef', 'opaqueHandle');
const CONVERSION_AGENT = recordTable([...required('string', 'principalId', 'hostGeneration'),
  ...required('object', 'input')]);
const CONVERSION_ISSUE = strings('inputDigest');
const CONVERSION_FINAL = strings('inputDigest', 'conversionHandle', 'outputDigest');
const DISTRIBUTION_PREPARE = recordTable([...required('string', 'packageId', 'operationId'),
  ...required('array', 'sourceRoots')]);
const DISTRIBUTION_PACKAGE = strings('packageId');
const DISTRIBUTION_OPERATION = strings('packageId', 'operationId');
const EXTRACTION = strings('id');
const EXTRACTION_START = recordTable([...required('string', 'id', 'url'), ...required('integer', 'size')]);
const EXTRACTION_CHUNK = recordTable([...required('string', 'id', 'text'), 'offset']);
const EXTRACTION_FINISH = strings('id', 'digest');
// An application's manifest.json: what names its surface.
const APPLICATION_MANIFEST = strings('packageId', 'contributionId', 'surfaceId');
// A file editor's manifest.json and its contribution.
const FILE_EDITOR_MANIFEST = strings('fileEditor', 'provider');
const FILE_EDITOR_CONTRIBUTION = recordTable([...required('string', 'editorId'),
  ...required('array', 'access', 'extensions')]);
// The envelope of every request, and the two the channel starts with.
const REQUEST_ENVELOPE = strings('correlationId', 'method', 'idempotencyKey');
const CHANNEL_BIND = strings('token');
const OWNER_REQUEST_TEST = strings('operation');
// An agent's call of an application's tool.
const AGENT_INVOCATION = recordTable(required('object', 'request'));
const TOOL_CALL = recordTable([...required('string', 'operation'), ...required('object', 'input')]);
const TOOL_EFFECT = strings('effectId');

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

// The service bundle ("--bundle") and its runtime manifest of worker modules
// ("--runtime-manifest"): only the files of this folder, which the desktop
// verified with the rest, are run.
const hostDir = realpathSync(fileURLToPath(new URL('.', import.meta.url)));
const ownFile = (option, name) => {
  let given;
  try {
    given = realpathSync(options[option]);
  } catch {
    process.exit(2);
  }
  if (given !== join(hostDir, name)) process.exit(2);
  return given;
};
const service = await import(pathToFileURL(ownFile('bundle', 'vesko-service.mjs')).href);
let workers;
try {
  workers = service.createWorkerService(ownFile('runtime-manifest', 'dsh-worker-module.yaml'), new URL('.', import.meta.url));
} catch (error) {
  process.stderr.write(`vesko-host: ${error && error.message}\n`);
  process.exit(2);
}

// A skill's instructions: a SKILL.md beside its manifest whose front matter
// names the skill.
function skillReady(root, skill) {
  if (!skill || typeof skill.name !== 'string' || skill.instructions !== 'SKILL.md') return false;
  let text;
  try {
    text = readFileSync(join(root, 'SKILL.md'), 'utf8');
  } catch {
    return false;
  }
  const head = /^---\n([\s\S]*?)\n---\n/.exec(text);
  return Boolean(head && head[1].split('\n').includes(`name: ${skill.name}`) && text.length > head[0].length);
}

// An application from a source root whose manifest names a surface; a
// skill's also needs its instructions.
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
  if (!isRecord(APPLICATION_MANIFEST, manifest)) return null;
  if (manifest.kind === 'skill' && !skillReady(root, manifest.skill)) return null;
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

// A request's input its table accepts; a refused one answers `code` and
// changes nothing.
function accepted(table, input, code = 'input_invalid') {
  if (!isRecord(table, input)) throw new HostError(code);
  return input;
}


function renewLeases(now) {
  for (const app of applications) {
    if (app.enabled) app.leaseExpiresAt = now + LEASE_MS;
  }
}

function snapshot() {
  const now = nowMillis();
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

// The feed application's owner is the desktop: asked once the application
// is activated whether it is ready ("feed.ready"), and before it is
// deactivated fenced (no new effect starts, the running ones end first) and
// drained (nothing runs any more and its store is closed).
const FEED_PACKAGE = 'ostrel.feed';
const FEED_DRAIN_REPLY_MS = 20 * 1000;
// The owner's last readiness answer (true or false), pending while asked;
// null while the application is not active.
let feedReadiness = null;

function askFeedReady() {
  feedReadiness = ownerCall('feed.ready', { operationId: randomUUID() }).then(
    (answer) => Boolean(answer && answer.ready === true),
    (error) => {
      process.stderr.write(`vesko-host: feed owner not ready: ${error && error.code}\n`);
      return false;
    });
}

// Fence, then drain, under one operation id; the first refusal is returned.
async function quiesceFeed() {
  const operationId = randomUUID();
  try {
    await ownerCall('feed.fence', { operationId });
    await ownerCall('feed.drain', { operationId }, FEED_DRAIN_REPLY_MS);
    return null;
  } catch (error) {
    return error instanceof HostError ? error.code : 'owner_outcome_unknown';
  }
}

function deactivate(app) {
  app.enabled = false;
  app.fenceToken = null;
  if (app.packageId === FEED_PACKAGE) feedReadiness = null;
}

async function action(input) {
  const act = input && input.action;
  if (!act || typeof act !== 'object') throw new HostError('action_invalid');
  const app = applications.find((a) => a.packageId === act.extensionId || a.contributionId === act.extensionId);
  if (!app) throw new HostError('extension_unknown');
  if (act.type === 'enable') {
    const activated = !app.enabled;
    if (activated) {
      app.enabled = true;
      app.generation += 1;
      app.fenceToken = randomUUID();
    }
    app.leaseExpiresAt = nowMillis() + LEASE_MS;
    if (activated && app.packageId === FEED_PACKAGE) askFeedReady();
  } else if (act.type === 'disable') {
    const refused = app.enabled && app.packageId === FEED_PACKAGE ? await quiesceFeed() : null;
    deactivate(app);
    // Deactivated all the same: the owner fenced itself or will when it
    // sees the application gone; the refusal says its store may still be open.
    if (refused) throw new HostError(refused);
  } else {
    throw new HostError('action_invalid');
  }
  return snapshot();
}

const AGENT_ISSUE_LIMIT = 1024;
const agentIssues = new Map(); // opaqueHandle -> the issued effect and its fence
const conversionIssues = new Map(); // conversionHandle -> the issued conversion and its fence

const handlers = {
  snapshot: () => snapshot(),
  action,
  'lifecycle.maintain': () => {
    renewLeases(nowMillis());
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
    accepted(PERMIT_REQUEST, input);
    if (input.fence !== currentFence()) throw new HostError('fence_stale');
    if (permits.has(input.permitId)) throw new HostError('permit_conflict');
    permits.set(input.permitId, input.fence);
    return { permitId: input.permitId };
  },
  'tabra.release': (input) => {
    accepted(PERMIT_RELEASE, input);
    if (!permits.delete(input.permitId)) throw new HostError('permit_unknown');
    return { released: true };
  },
  // An agent's document-task effect: issued for one scope under the current
  // fence, finalized once by the same consumer while that fence still holds.
  'tabra.agentIssue': (input) => {
    accepted(AGENT_ISSUE, input);
    if (agentIssues.size >= AGENT_ISSUE_LIMIT) throw new HostError('resource_limit');
    const opaqueHandle = randomUUID();
    agentIssues.set(opaqueHandle, { ...readRecord(AGENT_ISSUE, input), fence: currentFence() });
    return { scopeRef: input.scopeRef, opaqueHandle };
  },
  // What the runtime holds for one consumer's scope: its effects issued
  // and not yet finalized, under the current fence or an older one.
  'tabra.agentSnapshot': (input) => {
    accepted(AGENT_SCOPE, input);
    const fence = currentFence();
    const issued = [...agentIssues.values()]
      .filter((issue) => issue.consumerId === input.consumerId && issue.scopeRef === input.scopeRef)
      .map((issue) => ({ effectId: issue.effectId, current: issue.fence === fence }));
    return { scopeRef: input.scopeRef, issued, capabilityId: 'tabra.agent.effect' };
  },
  'tabra.agentFinal': (input) => {
    accepted(AGENT_FINAL, input);
    const issued = agentIssues.get(input.opaqueHandle);
    if (!issued || issued.consumerId !== input.consumerId || issued.scopeRef !== input.scopeRef) {
      throw new HostError('TABRA_AGENT_AUTHORIZATION_UNKNOWN');
    }
    agentIssues.delete(input.opaqueHandle);
    if (issued.fence !== currentFence()) throw new HostError('TABRA_AGENT_AUTHORIZATION_STALE');
    return {
      authorization: { capabilityId: 'tabra.agent.effect', scopeRef: issued.scopeRef, effectId: issued.effectId,
        inputDigest: issued.inputDigest, generation: authorizationGeneration, fenceToken: authorizationToken },
    };
  },
  // An agent host's conversion: issued under the current fence for one
  // input, finalized once by the same host generation with the output's
  // digest while that fence still holds.
  'tabra.conversionAgent': (input) => {
    const request = accepted(CONVERSION_ISSUE, accepted(CONVERSION_AGENT, input).input);
    if (input.operation === 'issue') {
      if (conversionIssues.size >= AGENT_ISSUE_LIMIT) throw new HostError('resource_limit');
      const conversionHandle = randomUUID();
      conversionIssues.set(conversionHandle, { principalId: input.principalId, hostGeneration: input.hostGeneration,
        inputDigest: request.inputDigest, fence: currentFence() });
      return { conversionHandle };
    }
    if (input.operation !== 'final' || !isRecord(CONVERSION_FINAL, request)) throw new HostError('input_invalid');
    const issued = conversionIssues.get(request.conversionHandle);
    if (!issued || issued.principalId !== input.principalId || issued.hostGeneration !== input.hostGeneration ||
        issued.inputDigest !== request.inputDigest) throw new HostError('TABRA_AGENT_AUTHORIZATION_UNKNOWN');
    conversionIssues.delete(request.conversionHandle);
    if (issued.fence !== currentFence()) throw new HostError('TABRA_AGENT_AUTHORIZATION_STALE');
    return {
      authorization: { capabilityId: 'tabra.conversion.operation', inputDigest: issued.inputDigest,
        outputDigest: request.outputDigest, generation: authorizationGeneration, fenceToken: authorizationToken },
    };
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
  accepted(DISTRIBUTION_PREPARE, input);
  const apps = [];
  for (const root of input.sourceRoots) {
    const app = typeof root === 'string' ? readApplication(root) : null;
    if (!app || app.packageId !== input.packageId) throw new HostError('distribution_invalid');
    apps.push(app);
  }
  preparations.set(input.operationId, { packageId: input.packageId, apps });
  return { preparation: { packageId: input.packageId, operationId: input.operationId, prepared: true } };
};
handlers['distribution.drain'] = async (input) => {
  accepted(DISTRIBUTION_PACKAGE, input);
  const objectIds = [];
  for (const app of applications) {
    if (app.packageId !== input.packageId || !app.enabled) continue;
    const refused = app.packageId === FEED_PACKAGE ? await quiesceFeed() : null;
    deactivate(app);
    if (refused) throw new HostError(refused);
    objectIds.push(app.contributionId);
  }
  return { drain: { packageId: input.packageId, drained: true, objectIds } };
};
handlers['distribution.admit'] = (input) => {
  accepted(DISTRIBUTION_OPERATION, input);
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

// ---- article extraction ---------------------------------------------------
// The feed owner streams a page's HTML in ("start", "chunk", "finish"),
// reads the projection text back in pieces ("read") and ends with "drop".
// Only the active feed application extracts; the HTML must arrive in order
// and match the announced size and digest.
const EXTRACTIONS_MAX = 16;
const EXTRACT_HTML_MAX = 10485760;
// Characters per "read" piece: even fully escaped it stays inside a frame.
const EXTRACT_PIECE_CHARS = 131072;
// Pages are extracted by the worker modules of the runtime manifest, so
// the host keeps answering while one runs.
const extractions = new Map(); // id -> { url, size, received, parts, text, running }

// A web clip's page (the desktop names its extraction "preview-...") goes to
// the web clipper's extractor, a feed article to the feed's.
const isWebClip = (id) => id.startsWith('preview-');
const extractorOf = (id) => (isWebClip(id) ? 'web-capture' : 'feed-article');

function packageActive(packageId) {
  const app = applications.find((a) => a.packageId === packageId);
  return Boolean(app && app.enabled && app.leaseExpiresAt > nowMillis());
}
const feedActive = () => packageActive('ostrel.feed');
const webClipperActive = () => packageActive('ostrel.web-clipper');
// The feed application owns article extraction; another owner (the web
// clipper) starts only its own module.
const extractorActive = (id) => feedActive() || packageActive(workers.owner(extractorOf(id)));

function extraction(input) {
  accepted(EXTRACTION, input, 'feed_extract_input_invalid');
  const found = extractions.get(input.id);
  if (!found) throw new HostError('feed_extract_unknown');
  return found;
}

Object.assign(handlers, {
  'feed.extract.start': (input) => {
    if (!extractorActive(isRecord(EXTRACTION, input) ? input.id : '')) throw new HostError('feed_extract_unavailable');
    if (!isRecord(EXTRACTION_START, input) || input.size < 0) throw new HostError('feed_extract_input_invalid');
    if (input.size > EXTRACT_HTML_MAX) throw new HostError('feed_extract_limit');
    if (extractions.has(input.id)) throw new HostError('feed_extract_conflict');
    if (extractions.size >= EXTRACTIONS_MAX) throw new HostError('feed_extract_busy');
    extractions.set(input.id, { url: input.url, size: input.size, received: 0, parts: [], text: null, running: false });
    return {};
  },
  'feed.extract.chunk': (input) => {
    const job = extraction(input);
    if (job.text !== null || job.running || !isRecord(EXTRACTION_CHUNK, input) || input.offset !== job.received) {
      throw new HostError('feed_extract_input_invalid');
    }
    const bytes = Buffer.byteLength(input.text, 'utf8');
    if (job.received + bytes > job.size) throw new HostError('feed_extract_limit');
    job.parts.push(input.text);
    job.received += bytes;
    return {};
  },
  'feed.extract.finish': async (input) => {
    const job = extraction(input);
    if (job.text !== null || job.running || !isRecord(EXTRACTION_FINISH, input)) {
      throw new HostError('feed_extract_input_invalid');
    }
    const html = Buffer.from(job.parts.join(''), 'utf8');
    if (html.length !== job.size ||
        createHash('sha256').update(html).digest('hex') !== input.digest) throw new HostError('feed_extract_digest_invalid');
    job.parts = [];
    job.running = true;
    let text;
    try {
      text = await workers.run(extractorOf(input.id), { html: html.toString('utf8'), url: job.url });
    } catch (error) {
      process.stderr.write(`vesko-host: extraction failed: ${error && error.message}\n`);
      throw new HostError('feed_extract_failed');
    } finally {
      job.running = false;
    }
    job.text = text;
    const bytes = Buffer.from(job.text, 'utf8');
    return { bytes: bytes.length, digest: createHash('sha256').update(bytes).digest('hex') };
  },
  'feed.extract.read': (input) => {
    const job = extraction(input);
    if (job.text === null || !Number.isSafeInteger(input.index) || input.index < 0) {
      throw new HostError('feed_extract_input_invalid');
    }
    // Pieces end on whole characters: a surrogate pair is never split.
    const starts = job.starts ?? (job.starts = pieceStarts(job.text));
    if (input.index >= starts.length) return { text: '', hasMore: false };
    const end = input.index + 1 < starts.length ? starts[input.index + 1] : job.text.length;
    return { text: job.text.slice(starts[input.index], end), hasMore: input.index + 1 < starts.length };
  },
  'feed.extract.drop': (input) => {
    if (isRecord(EXTRACTION, input)) extractions.delete(input.id);
    return {};
  },
});

function pieceStarts(text) {
  const starts = [0];
  let at = 0;
  while (at + EXTRACT_PIECE_CHARS < text.length) {
    let next = at + EXTRACT_PIECE_CHARS;
    const code = text.charCodeAt(next - 1);
    if (code >= 0xd800 && code <= 0xdbff) next -= 1;
    starts.push(next);
    at = next;
  }
  return starts;
}

// ---- agent tools of the feed application -----------------------------------
// An agent's call of a feed tool arrives as "agent-owner.invocation" with the
// agent host's approval proof; it runs as a tool job of the feed owner on the
// desktop ("feed.tool.execute"), authorised by the feed application's
// current binding for one minute.
const FEED_TOOLS = new Set(['feed.read', 'feed.refresh', 'feed.triage', 'feed.capture']);
const TOOL_AUTHORIZATION_MS = 60 * 1000;
const OWNER_REPLY_MS = 60 * 1000;
const ownerCalls = new Map(); // correlationId -> { resolve, reject, timer }

function ownerCall(operation, input, waitMs = OWNER_REPLY_MS) {
  if (channelToken === null) return Promise.reject(new HostError('owner_unavailable'));
  const correlationId = randomUUID();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      ownerCalls.delete(correlationId);
      reject(new HostError('owner_outcome_unknown'));
    }, waitMs);
    ownerCalls.set(correlationId, { resolve, reject, timer });
    send({ kind: 'owner-request', channelToken, correlationId, operation, input });
  });
}

function acceptOwnerResponse(message) {
  const waiter = typeof message.correlationId === 'string' ? ownerCalls.get(message.correlationId) : undefined;
  if (!waiter || message.channelToken !== channelToken) return;
  ownerCalls.delete(message.correlationId);
  clearTimeout(waiter.timer);
  if (message.error && typeof message.error.code === 'string') waiter.reject(new HostError(message.error.code));
  else waiter.resolve(message.result ?? null);
}

// Feed tool jobs under way, by the correlation id of their invocation: a
// cancel of the invocation cancels the job on the owner too.
const feedJobs = new Map(); // correlationId -> invocation id

handlers['agent-owner.invocation'] = async (input, correlationId) => {
  const request = isRecord(AGENT_INVOCATION, input) ? input.request : null;
  if (!isRecord(TOOL_CALL, request) || !isRecord(TOOL_EFFECT, request.input)) throw new HostError('protocol_error');
  if (!FEED_TOOLS.has(request.operation)) throw new HostError('invocation_unsupported');
  const app = applications.find((a) => a.packageId === 'ostrel.feed');
  if (!app || !feedActive()) throw new HostError('feed_owner_inactive');
  // Tool jobs run only on an owner that said it is ready.
  if (!(await feedReadiness)) throw new HostError('feed_owner_unavailable');
  const tool = request.operation;
  const toolInput = request.input.arguments ?? null;
  const inputDigest = sha256(Buffer.from(canonicalJson(toolInput), 'utf8'));
  const opaqueHandle = randomUUID();
  const invocationId = request.input.effectId;
  feedJobs.set(correlationId, invocationId);
  return ownerCall('feed.tool.execute', {
    request: { invocationId, payloadDigest: inputDigest, opaqueHandle, input: toolInput },
    authorization: {
      hostEpoch, invocationId, inputDigest, opaqueHandle,
      expiresAt: isoAt(nowMillis() + TOOL_AUTHORIZATION_MS),
      capabilityRef: JSON.stringify(['ostrel.feed.surface.feed', tool]),
      dependency: { contentDigest: app.sourceDigest, generation: app.generation, fenceToken: app.fenceToken, capabilityId: tool },
    },
    proof: request.input.approvalProof ?? null,
  }).finally(() => feedJobs.delete(correlationId));
};

const IDEMPOTENT = new Set(['action', 'capture.commit', 'distribution.prepare', 'distribution.drain', 'distribution.admit',
  'user-package.commit', 'user-package.switch', 'user-package.discard']);

const dataDir = options['data-dir'];
let userMcp = null;

// ---- the person's own packages and MCP servers ------------------------------
if (dataDir) {
  Object.assign(handlers, createUserPackages(dataDir));
  userMcp = createUserMcp(dataDir, (operation, input, waitMs) => ownerCall(operation, input, waitMs));
  Object.assign(handlers, userMcp.handlers);
  Object.assign(handlers, createEdgeOneConnector(dataDir));
}

// ---- the official applications' providers ---------------------------------
// "surface.observe" names a surface: the four application surfaces answer
// their activation, the document graph its link index.
const surfaces = new Map([noteSurface, readerSurface, worktableSurface, feedSurface].map((p) => [p.surfaceId, p]));
const documentGraph = createDocumentGraph();
handlers['surface.observe'] = (input) => {
  const surfaceId = input && input.surfaceId;
  if (surfaceId === 'document-graph') {
    if (!packageActive('ostrel.document-graph')) throw new HostError('document_graph_inactive');
    return documentGraph.observe(input);
  }
  if (surfaceId === 'account-management') {
    if (!packageActive('ostrel.account-management')) throw new HostError('account_management_inactive');
    return accountSurface(process.env.OSTREL_ENVIRONMENT);
  }
  const provider = typeof surfaceId === 'string' ? surfaces.get(surfaceId) : undefined;
  if (!provider) throw new HostError('surface_unknown');
  const app = applications.find((a) => a.packageId === provider.packageId && a.surfaceId === provider.surfaceId);
  return provider.observe(app, nowMillis(), hostEpoch);
};
if (dataDir) {
  const webCapture = createWebCapture(dataDir, webClipperActive);
  const quickNotes = createQuickNotes(dataDir);
  Object.assign(handlers, webCapture, quickNotes);
  // "capture.cleanup" naming drafts clears those; without, the web clipper's settings.
  handlers['capture.cleanup'] = (input) =>
    (input && typeof input === 'object' && 'captureIds' in input ? quickNotes.cleanup(input.captureIds) : webCapture['capture.cleanup'](input));
  delete handlers.cleanup;
}

// ---- file editors ----------------------------------------------------------
// A source root whose manifest names a "fileEditor" contribution and its
// "provider" (a module of this bundle) serves the file editors' sessions
// and commits; all of them share one journal.
const PROVIDER_NAME = /^[a-z][a-z-]*-file-editor-provider\.mjs$/;

function readFileEditor(root) {
  let manifest;
  let contribution;
  try {
    manifest = JSON.parse(readFileSync(join(root, 'manifest.json'), 'utf8'));
    if (!isRecord(FILE_EDITOR_MANIFEST, manifest) || manifest.fileEditor.includes('/') ||
        !PROVIDER_NAME.test(manifest.provider)) return null;
    contribution = JSON.parse(readFileSync(join(root, manifest.fileEditor), 'utf8'));
  } catch {
    return null;
  }
  if (!isRecord(FILE_EDITOR_CONTRIBUTION, contribution) || contribution.contributionId !== manifest.contributionId) {
    return null;
  }
  return { provider: manifest.provider, contribution };
}

const fileEditorJournal = openJournal(dataDir);
const fileEditorProviders = [];
for (const root of new Set(sourceRoots)) {
  const found = readFileEditor(root);
  if (!found || fileEditorProviders.some((p) => p.contributionId === found.contribution.contributionId)) continue;
  const module = await import(new URL(found.provider, import.meta.url));
  fileEditorProviders.push(module.createProvider(found.contribution, fileEditorJournal));
}
Object.assign(handlers, fileEditorHandlers(fileEditorJournal, fileEditorProviders));

// Test-only (OSTREL_TEST_HOST_REQUESTS=1, which the desktop passes on only
// with its test commands): "test.ownerRequest" sends one owner request on the
// bound channel, as the host's own work would, and "test.ownerResponse"
// answers the desktop's response to it once it came (null before). Without
// the variable neither exists.
const ownerResponses = new Map(); // correlationId -> response, null while awaited
if (process.env.OSTREL_TEST_HOST_REQUESTS === '1') {
  Object.assign(handlers, {
    'test.ownerRequest': (input) => {
      if (channelToken === null || !isRecord(OWNER_REQUEST_TEST, input)) throw new HostError('protocol_error');
      const correlationId = randomUUID();
      ownerResponses.set(correlationId, null);
      send({ kind: 'owner-request', channelToken, correlationId, operation: input.operation, input: input.input ?? null });
      return { correlationId };
    },
    'test.ownerResponse': (input) => {
      if (!input || !ownerResponses.has(input.correlationId)) throw new HostError('not_found');
      return { response: ownerResponses.get(input.correlationId) };
    },
  });
}


async function serve(message) {
  const { correlationId, method, input, idempotencyKey } = message;
  let reply;
  try {
    if (!isRecord(REQUEST_ENVELOPE, message)) throw new HostError('protocol_error');
    if (method === 'owner-channel.bind') {
      if (channelToken !== null || !isRecord(CHANNEL_BIND, input)) throw new HostError('protocol_conflict');
      channelToken = input.token;
      reply = { result: { bound: true } };
    } else if (method === 'handshake') {
      if (channelToken === null || ready) throw new HostError('protocol_conflict');
      if (!input || input.protocol !== PROTOCOL || input.schemaDigest !== options['schema-digest'] ||
          input.sidecarBuildDigest !== options['sidecar-build-digest'] || input.appDataScope !== options['app-data-scope']) {
        throw new HostError('protocol_conflict');
      }
      ready = true;
      // Sign-ins an earlier run left unfinished are swept once the desktop can be asked.
      setImmediate(() => userMcp?.sweepLeftovers());
      reply = {
        result: {
          protocol: PROTOCOL, hostEpoch, schemaDigest: options['schema-digest'],
          sidecarBuildDigest: options['sidecar-build-digest'], appDataScope: options['app-data-scope'], ready: true,
        },
      };
    } else if (!ready) {
      throw new HostError('host_starting');
    } else if (typeof message.deadlineAt === 'number' && message.deadlineAt < nowMillis()) {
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
        // Handlers that ask the desktop as owner answer later.
        // An agent's invocation learns its correlation id, which a cancel names.
        const result = await (method === 'agent-owner.invocation' ? handler(input, correlationId) : handler(input));
        if (IDEMPOTENT.has(method)) idempotent.set(idempotencyKey, { method, input: inputText, result });
        reply = { result };
      }
    }
  } catch (error) {
    const coded = error instanceof HostError || error instanceof CodedError || error instanceof GraphError ||
      error instanceof CaptureError;
    if (!coded) process.stderr.write(`vesko-host: ${error && error.stack}\n`);
    reply = { error: { code: coded ? error.code : 'internal_error' } };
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
    const job = feedJobs.get(message.correlationId);
    if (job !== undefined) {
      ownerCall('feed.tool.cancel', { operationId: job }).catch((error) => {
        process.stderr.write(`vesko-host: feed tool job not cancelled: ${error && error.code}\n`);
      });
    }
    send({ kind: 'cancelled', correlationId: message.correlationId, observed: seen.has(message.correlationId) });
    return true;
  }
  if (message.kind === 'owner-response') {
    acceptOwnerResponse(message);
    if (ownerResponses.has(message.correlationId) && message.channelToken === channelToken) {
      ownerResponses.set(message.correlationId, { result: message.result ?? null, error: message.error ?? null });
    }
    return true;
  }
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
