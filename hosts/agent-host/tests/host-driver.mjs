// Starts the agent host from the build's runtime folder as the desktop does,
// with the real native host under it, and plays the desktop's side of
// "runvale-desktop/v1": requests and their replies, events, and answers to
// the host's own requests through a handler the test gives. With a
// provider, the loopback model provider of the desktop's agent tests
// answers the model calls, and its key is stored in the session's keyring.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const runtime = process.env.OSTREL_RUNTIME_DIR;
export const hasRuntime = Boolean(runtime && existsSync(join(runtime, 'ostrel-native-host')));
export const hasKeyring = process.env.OSTREL_KEYRING_SESSION !== undefined && hasRuntime;
const MOCK = join(here, '..', '..', '..', 'apps', 'desktop', 'agent', 'tests', 'model-provider-mock.mjs');
// Long enough that only a hang reaches it.
const WAIT_MS = 60_000;
const HOST_REQUEST_KEYS = ['tabraPermitRequest', 'conversionPdfRequest', 'tabraVisualRequest', 'tabraAgentRequest',
  'connectorRequest', 'veskoRequest', 'ownerRequest'];
const REPLY_KEY = {
  tabraPermitRequest: 'tabraPermitReply', conversionPdfRequest: 'conversionPdfReply',
  tabraVisualRequest: 'tabraVisualReply', tabraAgentRequest: 'tabraAgentReply',
};

export const COMMAND = '5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01';

export function tempDir(t, prefix) {
  const dir = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export class HostFailure extends Error {
  constructor(error) {
    super(error.code);
    this.code = error.code;
  }
}

export class AgentHost {
  // `dataDir` is the desktop's data folder (kept over restarts); `env` the
  // host's environment beyond PATH and HOME; `answer(key, request)` the
  // desktop's answer to a host request ({ok, value} or {ok: false, reason}).
  constructor({ dataDir, env = {}, answer, runtimeDir = runtime }) {
    this.generation = randomUUID();
    this.events = [];
    this.hostRequests = [];
    this.pending = new Map();
    this.watchers = [];
    this.answer = answer ?? (() => ({ ok: false, reason: 'source_unavailable' }));
    this.child = spawn(join(runtimeDir, 'node'), [join(runtimeDir, 'agent-host.mjs'), '--stdio', '--principal',
      'principal-1', '--generation', this.generation, '--db-root', dataDir, '--native',
      join(runtimeDir, 'ostrel-native-host')], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { PATH: process.env.PATH, HOME: dataDir, ...env },
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stdin.on('error', () => {});
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => this.accept(line));
  }

  accept(line) {
    const value = JSON.parse(line);
    const key = HOST_REQUEST_KEYS.find((k) => Object.hasOwn(value, k));
    if (key) {
      const request = value[key];
      this.hostRequests.push({ key, request });
      Promise.resolve(this.answer(key, request)).then((reply) => {
        this.write({ [REPLY_KEY[key] ?? 'ownerReply']: { requestId: request.requestId, ...reply } });
      });
      return;
    }
    if (typeof value.requestId === 'string') {
      const waiter = this.pending.get(value.requestId);
      if (!waiter) return;
      this.pending.delete(value.requestId);
      if (value.error) {
        assert.deepEqual(Object.keys(value.error).sort(), ['code', 'details', 'message', 'retryable']);
        waiter.reject(new HostFailure(value.error));
      } else waiter.resolve(value.result ?? null);
      return;
    }
    if (value.event) {
      this.events.push(value.event);
      for (const watcher of [...this.watchers]) watcher();
    }
  }

  write(value) {
    this.child.stdin.write(`${JSON.stringify(value)}\n`);
  }

  call(method, input = {}) {
    const requestId = randomUUID();
    return new Promise((resolve, reject) => {
      this.pending.set(requestId, { resolve, reject });
      this.write({ requestId, method, input });
    });
  }

  // The error code of a call that must fail.
  async failure(method, input) {
    try {
      const result = await this.call(method, input);
      return { unexpected: result };
    } catch (error) {
      return error.code;
    }
  }

  // The first event (seen or to come) for which `match` holds.
  event(match, what = 'an event') {
    return new Promise((resolve, reject) => {
      const look = () => {
        const found = this.events.find(match);
        if (!found) return false;
        clearTimeout(timer);
        this.watchers = this.watchers.filter((w) => w !== look);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        this.watchers = this.watchers.filter((w) => w !== look);
        reject(new Error(`no ${what}`));
      }, WAIT_MS);
      if (!look()) this.watchers.push(look);
    });
  }

  // The durable events of a run, once it ended.
  async runEvents(runId) {
    await this.event((e) => e.kind === 'durable' && e.event.runId === runId
      && (e.event.kind === 'run.completed' || e.event.kind === 'run.failed'), `end of run ${runId}`);
    return this.events.filter((e) => e.kind === 'durable' && e.event.runId === runId).map((e) => e.event);
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

// Stores `secret` under `handle` in the session's keyring, through the native
// host's own credential mode.
export function storeSecret(handle, secret) {
  const out = spawnSync(join(runtime, 'ostrel-native-host'), ['--credential-stdio'], {
    input: JSON.stringify({ operation: 'store', handle, secret }),
    env: { PATH: process.env.PATH, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR },
  });
  assert.deepEqual(JSON.parse(out.stdout.toString()), { ok: true });
}

// The loopback model provider, answering for the model and search hosts;
// `plan` writes the tool calls its next turn asks for.
export async function startProvider(t) {
  const dir = tempDir(t, 'agent-provider-');
  const child = spawn(process.execPath, [MOCK, dir, 'api.openai.com', 'api.tavily.com'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => child.stdin.end());
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', () => reject(new Error('the provider did not start')));
  });
  const { port } = JSON.parse(line);
  return {
    dir,
    env: {
      OSTREL_TEST_CONNECT_TO: `api.openai.com:443:127.0.0.1:${port},api.tavily.com:443:127.0.0.1:${port}`,
      OSTREL_TEST_CA_FILE: join(dir, 'cert.pem'),
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR,
    },
    plan: (plan) => writeFileSync(join(dir, 'plan.json'), JSON.stringify(plan)),
    requests: () => {
      const file = join(dir, 'requests.jsonl');
      if (!existsSync(file)) return [];
      return readFileSync(file, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
    },
  };
}

// A conversation "c1" with the "openai" service on `credentialRef` and profile "p1".
export async function openConversation(host, credentialRef, conversationId = 'c1') {
  await host.call('createConversation', { commandId: COMMAND, conversationId });
  const serviceConfigId = randomUUID();
  await host.call('commitStagedCredential', {
    receipt: { credentialRef },
    input: { kind: 'service', target: { kind: 'create', modelServiceId: 'openai', serviceConfigId } },
  });
  await host.call('saveModelProfile', {
    kind: 'service', commandId: COMMAND, serviceConfigId, expectedServiceRevision: '1', modelId: 'gpt-4o-mini',
    mode: 'production', profileId: 'p1',
  });
  const { subscriptionId } = await host.call('subscribe', { conversationId });
  return { subscriptionId, serviceConfigId };
}

export function send(host, text, conversationId = 'c1') {
  return host.call('send', {
    commandId: COMMAND, conversationId, inputParts: [{ kind: 'text', text }], scopeRef: null,
    modelProfileId: 'p1', expectedProfileRevision: '1',
  });
}
