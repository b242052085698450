// Starts the build's runtime host as the desktop does and speaks its
// frames, every one checked against the protocol schema.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { validate } from './schema-check.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const schema = JSON.parse(readFileSync(join(here, '..', 'vesko-desktop-v1.schema.json'), 'utf8'));
// The build's runtime folder (CTest names it), laid out as an install lays it out.
const runtime = process.env.OSTREL_RUNTIME_DIR;
if (!runtime) throw new Error('OSTREL_RUNTIME_DIR must name the build\'s runtime folder');
const sha = (path) => 'sha256:' + createHash('sha256').update(readFileSync(path)).digest('hex');

export function frame(message) {
  const body = Buffer.from(JSON.stringify(message));
  const header = Buffer.alloc(4);
  header.writeUInt32BE(body.length, 0);
  return Buffer.concat([header, body]);
}

const ROOTS = ['note', 'reader', 'worktable', 'feed', 'canvas', 'sheet'];

// `base` are the applications' source roots (runtime folder names); `roots`
// adds more (names, or absolute folders for the option of that name:
// [option, folder]); `env` the child's environment; `runtimeManifest` a
// worker module manifest in place of the bundle's.
export async function startHost(t, { sidecarDigest, dataDir, base = ROOTS, roots = [], env = {}, runtimeManifest } = {}) {
  const root = dataDir ?? mkdtempSync(join(tmpdir(), 'vesko-host-'));
  if (!dataDir) t.after(() => rmSync(root, { recursive: true, force: true }));
  const hostEpoch = randomUUID();
  const args = [join(runtime, 'vesko-host.mjs'), '--data-dir', root, '--host-epoch', hostEpoch,
    '--schema-digest', sha(join(runtime, 'vesko-desktop-v1.schema.json')),
    '--sidecar-build-digest', sidecarDigest ?? sha(join(runtime, 'vesko-host.mjs')),
    '--app-data-scope', 'ostrel.desktop.vesko',
    '--runtime-manifest', runtimeManifest ?? join(runtime, 'dsh-worker-module.yaml'),
    '--bundle', join(runtime, 'vesko-service.mjs')];
  for (const name of base) {
    args.push(`--${name}-source-root`, join(runtime, name));
  }
  for (const root of roots) {
    const [option, folder] = Array.isArray(root) ? root : [root, join(runtime, root)];
    args.push(`--${option}-source-root`, folder);
  }
  const child = spawn(join(runtime, 'node'), args, { stdio: ['pipe', 'pipe', 'inherit'], env });
  t.after(() => child.kill('SIGKILL'));
  const waiting = new Map();
  let buffered = Buffer.alloc(0);
  const received = [];
  child.stdout.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    while (buffered.length >= 4 && buffered.length >= 4 + buffered.readUInt32BE(0)) {
      const n = buffered.readUInt32BE(0);
      const message = JSON.parse(buffered.subarray(4, 4 + n).toString());
      buffered = buffered.subarray(4 + n);
      received.push(message);
      const resolve = waiting.get(message.correlationId);
      if (resolve) {
        waiting.delete(message.correlationId);
        resolve(message);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const sendRaw = (message) => {
    assert.deepEqual(validate(schema, message), [], JSON.stringify(message));
    child.stdin.write(frame(message));
  };
  const request = (method, input = {}, key = randomUUID()) => {
    const correlationId = randomUUID();
    const done = new Promise((resolve) => waiting.set(correlationId, resolve));
    sendRaw({ protocol: 'vesko-desktop/v1', kind: 'request', correlationId, idempotencyKey: key,
      deadlineAt: Date.now() + 120000, hostEpoch, method, input });
    return done;
  };
  return { child, hostEpoch, request, sendRaw, received, exited, waiting, root };
}

export function check(message) {
  assert.deepEqual(validate(schema, message), [], JSON.stringify(message));
  return message;
}

export async function ready(host) {
  check(await host.request('owner-channel.bind', { token: randomUUID() }));
  const reply = check(await host.request('handshake', {
    protocol: 'vesko-desktop/v1', schemaDigest: host.child.spawnargs[7], sidecarBuildDigest: host.child.spawnargs[9],
    appDataScope: 'ostrel.desktop.vesko' }));
  return reply;
}

// The session's Secret Service, which the desktop's children keep reaching
// (present under with_keyring.sh).
export const keyring = process.env.OSTREL_KEYRING_SESSION !== undefined;
export const keyringEnv = keyring ? { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
  XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR } : {};

// Answers the host's owner requests as the desktop does: "user-mcp.execute"
// through the real native host, "user-mcp.cancel" as observed.
export function answerOwnerRequests(t, host) {
  const dataRoot = join(host.root, 'user-mcp-data-v1');
  mkdirSync(dataRoot, { recursive: true });
  const seen = [];
  // What each execute asked of the native host.
  seen.inputs = [];
  const timer = setInterval(() => {
    for (const message of host.received) {
      if (message.kind !== 'owner-request' || seen.includes(message.correlationId)) continue;
      seen.push(message.correlationId);
      const respond = (reply) => host.sendRaw({
        protocol: 'vesko-desktop/v1', kind: 'owner-response', hostEpoch: host.hostEpoch,
        channelToken: message.channelToken, correlationId: message.correlationId, ...reply,
      });
      if (message.operation === 'user-mcp.cancel') {
        respond({ result: { observed: true, remainingCount: 0 } });
        continue;
      }
      const { operationId, ...request } = message.input;
      assert.equal(operationId.length, 36);
      seen.inputs.push(message.input);
      const child = spawn(join(runtime, 'ostrel-native-host'), ['--user-mcp-stdio'],
        { env: { PATH: '/usr/bin:/bin', ...keyringEnv }, stdio: ['pipe', 'pipe', 'ignore'] });
      const out = [];
      child.stdout.on('data', (chunk) => out.push(chunk));
      child.on('close', () => respond({ result: JSON.parse(Buffer.concat(out).toString('utf8')) }));
      child.stdin.end(JSON.stringify({ dataRoot, ...request }));
    }
  }, 20);
  t.after(() => clearInterval(timer));
  return seen;
}

// An agent-owner request for the runtime's user MCP operation `operation`.
export const userMcpOwner = (operation, input) => ({
  principalId: 'agent-host:test', hostGeneration: '1', workerDigest: 'sha256:' + '0'.repeat(64),
  request: { operation: `user-mcp.${operation}`, input },
});
