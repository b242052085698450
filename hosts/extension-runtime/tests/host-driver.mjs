// Starts the build's runtime host as the desktop does and speaks its
// frames, every one checked against the protocol schema.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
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
