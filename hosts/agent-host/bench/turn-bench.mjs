// A turn with 8 folder tool calls over a granted folder of 10,000 notes,
// through the agent host, beside a bare script that sends the same
// native-host requests itself (the two model calls and the 8 file-system
// effects, one after another) to a native host of its own. Prints the
// medians and their ratio as one JSON line.
//
// usage: OSTREL_RUNTIME_DIR=<runtime> with_keyring.sh node bench/turn-bench.mjs [rounds]
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import {
  AgentHost, openConversation, runtime, send, startProvider, storeSecret, tempDir,
} from '../tests/host-driver.mjs';
import { BUILD_VERSION, NATIVE_PROTOCOL, modelOpenPayload, offeredTools, serviceBinding } from '../worker.mjs';

const ROUNDS = Number(process.argv[2] ?? 5);
const NOTES = 10_000;
const CREDENTIAL = '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e90';

// A test context of node:test's shape, for the driver's clean-ups.
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

function notesFolder() {
  const root = tempDir(t, 'agent-bench-');
  for (let d = 0; d < 100; d += 1) {
    const dir = join(root, 'notes', `d${d}`);
    mkdirSync(dir, { recursive: true });
    for (let n = 0; n < NOTES / 100; n += 1) {
      writeFileSync(join(dir, `n${n}.md`), `# Note ${d}/${n}\n\n${n % 97 === 0 ? 'the harbour opens' : 'plain text'}\n`);
    }
  }
  return realpathSync(join(root, 'notes'));
}

const plan = (root) => [
  { name: 'directory_list', arguments: { path: root } },
  { name: 'directory_glob', arguments: { path: root, pattern: '**/*.md' } },
  { name: 'directory_grep', arguments: { path: root, pattern: 'harbour' } },
  { name: 'directory_list', arguments: { path: join(root, 'd7') } },
  { name: 'directory_glob', arguments: { path: join(root, 'd7'), pattern: '*.md' } },
  { name: 'directory_grep', arguments: { path: join(root, 'd42'), pattern: 'Note' } },
  { name: 'file_read', arguments: { path: join(root, 'd1', 'n0.md') } },
  { name: 'file_read', arguments: { path: join(root, 'd99', 'n99.md') } },
];

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The bare script's native host: answers matched by request id, model events by stream.
function bareNative(env, dbRoot) {
  const generation = randomUUID();
  const child = spawn(join(runtime, 'ostrel-native-host'), ['--db-root', dbRoot, '--generation', generation], {
    stdio: ['pipe', 'pipe', 'ignore'], env: { PATH: process.env.PATH, HOME: dbRoot, ...env },
  });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    const waiter = waiting.get(value.requestId);
    if (!waiter) return;
    if (value.event) {
      if (value.event.kind === 'end') { waiting.delete(value.requestId); waiter(value.event); }
      return;
    }
    if (!waiter.stream) { waiting.delete(value.requestId); waiter(value.error ?? value.result); }
  });
  const request = (operation, payload, stream = false) => new Promise((resolve) => {
    const requestId = randomUUID();
    resolve.stream = stream;
    waiting.set(requestId, resolve);
    child.stdin.write(`${JSON.stringify({ schemaVersion: NATIVE_PROTOCOL, requestId, hostGeneration: generation,
      operation, payload })}\n`);
  });
  return { child, request };
}

async function main() {
  const provider = await startProvider(t);
  storeSecret(CREDENTIAL, 'sk-bench-secret');
  const root = notesFolder();
  const calls = plan(root);
  provider.plan({ first: calls, answer: 'done' });

  const data = tempDir(t, 'agent-bench-data-');
  const host = new AgentHost({ dataDir: data, env: provider.env });
  t.after(() => host.child.kill('SIGKILL'));
  const { serviceConfigId } = await openConversation(host, CREDENTIAL);
  await host.call('requestDirectoryGrant', { conversationId: 'c1', path: root, mode: 'read' });
  const turns = [];
  for (let i = 0; i < ROUNDS + 1; i += 1) {
    const start = process.hrtime.bigint();
    const events = await host.runEvents((await send(host, `round ${i}`)).runId);
    if (events[events.length - 1].kind !== 'run.completed') throw new Error('the turn failed');
    if (i > 0) turns.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  await host.close();

  const bare = bareNative(provider.env, tempDir(t, 'agent-bench-bare-'));
  await bare.request('handshake', { buildVersion: BUILD_VERSION,
    requiredFeatures: ['service-probe/v1-draft', 'model-discovery/v1-draft', 'filesystem-effects/v1'] });
  const binding = serviceBinding('principal-1', { id: 'p1', revision: 1, model_id: 'gpt-4o-mini' },
    { id: serviceConfigId, model_service_id: 'openai', credential_ref: CREDENTIAL, revision: 1 });
  // The same catalog the host offers for a conversation with a granted folder.
  const tools = offeredTools({ hasContext: false, hasGrants: true });
  const versions = { directory_list: 'list@1', directory_glob: 'glob@1', directory_grep: 'grep@1' };
  const status = statSync(root, { bigint: true });
  const identity = { rootDevice: String(BigInt.asIntN(32, status.dev)), rootInode: String(status.ino) };
  const scripts = [];
  for (let i = 0; i < ROUNDS + 1; i += 1) {
    const start = process.hrtime.bigint();
    const history = [{ role: 'user', text: `round ${i}` }];
    await bare.request('model.open', modelOpenPayload({ runId: randomUUID(), binding, history, tools }), true);
    const results = [];
    for (const call of calls) {
      const toolVersion = versions[call.name];
      const input = toolVersion ? { ...call.arguments } : { path: call.arguments.path, ...identity };
      results.push(await bare.request('filesystem.effect', { root, toolVersion: toolVersion ?? 'conversion.read@1', input }));
    }
    const turn = [
      { role: 'assistant', parts: calls.map((c, n) => ({ kind: 'toolCall', toolCallId: `c${n}`, toolName: c.name,
        arguments: c.arguments })) },
      { role: 'tool', parts: results.map((output, n) => ({ kind: 'toolResult', toolCallId: `c${n}`, output,
        untrusted: true })) },
    ];
    await bare.request('model.open', modelOpenPayload({ runId: randomUUID(), binding, history, tools, turn }), true);
    if (i > 0) scripts.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  bare.child.stdin.end();
  const figures = { notes: NOTES, toolCalls: calls.length, rounds: ROUNDS,
    hostTurnMs: median(turns), bareScriptMs: median(scripts) };
  figures.ratio = Number((figures.hostTurnMs / figures.bareScriptMs).toFixed(3));
  process.stdout.write(`${JSON.stringify(figures)}\n`);
}

main().finally(() => { for (const fn of cleanups.reverse()) fn(); }).catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exitCode = 1;
});
