// The agent host's main module, loaded by agent-host.mjs once its files are
// verified: it reads one desktop request per line on standard input and
// writes its replies and events on standard output ("runvale-desktop/v1").
// It starts ostrel-native-host in service mode and speaks
// "runvale-native/v2" with it, which keeps the conversations and model
// services and calls the models. It ends when its standard input ends. The
// work itself lives in the modules beside it: conversations, context, runs,
// tools, services and tasks.
import { statSync } from 'node:fs';
import { isAbsolute, join } from 'node:path';
import { createInterface } from 'node:readline';

import { contextMethods } from './context.mjs';
import { conversationMethods } from './conversations.mjs';
import { conversionMethods } from './conversion.mjs';
import { importEarlierStore } from './earlier-store.mjs';
import {
  REPLY_KEYS, acceptDesktopReply, closeNativeHost, desktopRequest, nativeHost, requireText, writeLine,
} from './protocol.mjs';
import { runMethods } from './runs.mjs';
import { releaseKeys, runtimePreference, searchConfiguration, serviceMethods } from './services.mjs';
import { TABRA_LOCAL, tabraTasks } from './tabra-tasks.mjs';
import { isRecord, recordTable, required } from './records.mjs';
import { nativeTaskStore } from './task-store.mjs';
import { feedEffectProof } from './tools.mjs';
import { BUILD_VERSION, DESKTOP_PROTOCOL, HostError, errorObject, isUuid } from './worker.mjs';

// A line the desktop sends names its request, and a request its method.
const REQUEST_LINE = recordTable(required('string', 'requestId'));
const METHOD_CALL = recordTable(required('string', 'requestId', 'method'));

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
// The storage of this schema's version; the earlier version's files stay beside it untouched.
const earlierRoot = join(args['db-root'] ?? '.', 'agent-host');
const nativeRoot = join(earlierRoot, 'v2');
// Once it runs, the keys no connector holds since the last run are deleted, in the background.
const native = () => nativeHost(args.native, nativeRoot, async (host) => {
  await importEarlierStore(host, { program: args.native, earlierRoot });
  setImmediate(() => releaseKeys(host));
});
// The task work's requests to the desktop: a refusal's diagnostic reason is its code.
const taskRequest = (key, request, options = {}) => desktopRequest(key, request, { ...options, mode: 'diagnostic' });
// Document tasks keep their own store beside the conversations' one.
const tabra = tabraTasks({ principal, desktopRequest: taskRequest,
  store: nativeTaskStore(args.native, join(earlierRoot, 'tabra-jobs')) });
const env = { principal, searchConfiguration, runtimePreference, documentTask: tabra.documentTask };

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
    return desktopRequest(input.key, input.request, { mode: 'raw' });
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

const preparedPackages = new Map(); // operationId -> prepared package

const methods = {
  handshake: async (input) => {
    if (!input || input.buildVersion !== BUILD_VERSION || input.protocolVersion !== DESKTOP_PROTOCOL ||
        input.generation !== generation) throw new HostError('unsupported_schema');
    return { buildVersion: BUILD_VERSION, protocolVersion: DESKTOP_PROTOCOL, generation };
  },
  ...tabra.methods,
  ...conversionMethods({ desktopRequest: taskRequest }),
  ...testRequests,
  ...conversationMethods(),
  ...contextMethods(),
  ...runMethods(env),
  ...serviceMethods(),
  'feed.effectProof': async (input) => {
    const proof = feedEffectProof(input && input.effectId);
    if (!proof) throw new HostError('not_found');
    return proof;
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

};

// Methods that need no native host.
const LOCAL = new Set(['handshake', 'tabra.health', 'unsubscribe', 'knowledge.invalidateMovedObject',
  'distribution.prepare', 'distribution.bind',
  'ownerSource.publish', 'feed.effectProof', 'readPermissionMode', 'setPermissionMode',
  'confirmEffect', 'answerInquiry', 'revokeDirectoryGrant', 'messageDirectory.resolve', 'test.desktopRequest',
  'test.scriptAnswer', 'conversion.snapshot',
  'getConnectorConfiguration', 'testConnectorConfiguration', 'listConnectorProjects', 'bindConnectorProject',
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
    // Every other method is answered, never left waiting.
    if (!handler) throw new HostError('job_unavailable');
    const host = LOCAL.has(method) ? null : await native();
    const result = await handler(input, host);
    if (!writeLine({ requestId, result })) writeLine({ requestId, error: errorObject('resource_limit') });
  } catch (error) {
    const code = error instanceof HostError ? error.code : 'internal_error';
    // A reason beside the code ("CONVERSION_…", "source_unavailable") tells the desktop the cause.
    const details = error instanceof HostError && typeof error.details?.reason === 'string'
      ? { reason: error.details.reason } : {};
    writeLine({ requestId, error: errorObject(code, code, details) });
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
  for (const key of REPLY_KEYS) {
    if (request && typeof request === 'object' && Object.hasOwn(request, key)) {
      acceptDesktopReply(request[key]);
      return;
    }
  }
  if (!isRecord(REQUEST_LINE, request)) return;
  if (!isRecord(METHOD_CALL, request)) {
    writeLine({ requestId: request.requestId, error: errorObject('protocol_error') });
    return;
  }
  serve(request);
});
input.on('close', () => {
  closeNativeHost();
  // What the tasks still had to write goes first, bounded.
  const stop = setTimeout(() => process.exit(0), 2_000);
  // The input has closed: nobody is left to tell, and the store keeps what it last took.
  tabra.close().catch(() => {}).finally(() => {
    clearTimeout(stop);
    process.exit(0);
  });
});
