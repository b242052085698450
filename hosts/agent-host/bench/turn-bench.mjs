// A turn with 8 folder tool calls over a granted folder of 10,000 notes,
// through the agent host, beside a bare script that sends the same
// native-host requests itself to a native host of its own: the history it
// reads, the two model calls, the 8 file-system effects, and what a turn
// must keep, in the fewest transactions that keep it: the sent message
// before the model is asked (so a turn cut short keeps it), then the tool
// steps and the answer together (so the transcript shows every result after
// a restart). Prints the medians, their ratio and the median of the rounds'
// ratios as one JSON line.
//
// usage: OSTREL_RUNTIME_DIR=<runtime> with_keyring.sh node bench/turn-bench.mjs [rounds]
// rounds: 15 unless given; 5 left the ratio of the medians noisy.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import {
  AgentHost, openConversation, runtime, send, startProvider, storeSecret, tempDir,
} from '../tests/host-driver.mjs';
import {
  BUILD_VERSION, NATIVE_PROTOCOL, bootstrapPayload, modelOpenPayload, offeredTools, serviceBinding,
} from '../worker.mjs';

const ROUNDS = Number(process.argv[2] ?? 15);
const NOTES = 10_000;
const CREDENTIAL = '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e90';
// What the host keeps of a tool's output in its stored step.
const STEP_OUTPUT_CHARS = 16_384;
const DIRECTORY_KEY = 'conversation.directory';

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

// The bare script's native host: answers matched by request id, model
// events by stream; a refused request fails the bench.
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
    if (!waiter.stream) {
      waiting.delete(value.requestId);
      if (value.error) waiter.fail(new Error(`${waiter.operation}: ${value.error.code}`));
      else waiter(value.result);
    }
  });
  const request = (operation, payload, stream = false) => new Promise((resolve, reject) => {
    const requestId = randomUUID();
    Object.assign(resolve, { stream, operation, fail: reject });
    waiting.set(requestId, resolve);
    child.stdin.write(`${JSON.stringify({ schemaVersion: NATIVE_PROTOCOL, requestId, hostGeneration: generation,
      operation, payload })}\n`);
  });
  // `statements` are [statementId, params, expectedChanges], one transaction.
  const batch = (statements) => request('batch', { operationId: randomUUID(),
    statements: statements.map(([statementId, params, expectedChanges]) => ({ statementId, params, expectedChanges })) });
  return { child, request, batch };
}

// A stored message with the conversation's touch and the directory's bump, as the host writes them.
const withTouch = (statements) => [...statements, ['conversation.touch', ['c1', Date.now()], 1],
  ['preference.bump', [DIRECTORY_KEY], 1]];

// The bare script's turn: the requests the host sends for one, each one
// after the other, as a script that knows the conversation would send them.
async function bareTurn(bare, { calls, binding, tools, versions, identity, root }, text, seq) {
  const runId = randomUUID();
  const sentId = randomUUID();
  await bare.batch(withTouch([['message.insert', ['c1', seq, sentId, 'user', text, runId, Date.now()], 1],
    ['messageContext.insert', ['c1', sentId, '[]'], 1]]));
  const history = (await bare.request('query', { statementId: 'message.list', params: ['c1'] })).rows;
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
  const steps = results.map((output, n) => ['message.insert', ['c1', seq + 1 + n, randomUUID(), 'tool',
    JSON.stringify({ toolCallId: `c${n}`, toolName: calls[n].name, status: 'succeeded', code: null,
      outputText: JSON.stringify(output).slice(0, STEP_OUTPUT_CHARS), input: calls[n].arguments }), runId,
    Date.now()], 1]);
  await bare.batch(withTouch([...steps, ['message.insert', ['c1', seq + 1 + calls.length, randomUUID(), 'assistant',
    'done', runId, Date.now()], 1]]));
  return seq + 1 + calls.length;
}

const elapsedMs = async (work) => {
  const start = process.hrtime.bigint();
  await work();
  return Number(process.hrtime.bigint() - start) / 1e6;
};

async function main() {
  const provider = await startProvider(t);
  storeSecret(CREDENTIAL, 'sk-bench-secret');
  const root = notesFolder();
  const calls = plan(root);
  provider.plan({ first: calls, answer: 'done' });

  const host = new AgentHost({ dataDir: tempDir(t, 'agent-bench-data-'), env: provider.env });
  t.after(() => host.child.kill('SIGKILL'));
  const { serviceConfigId } = await openConversation(host, CREDENTIAL);
  await host.call('requestDirectoryGrant', { conversationId: 'c1', path: root, mode: 'read' });

  const bare = bareNative(provider.env, tempDir(t, 'agent-bench-bare-'));
  await bare.request('handshake', { buildVersion: BUILD_VERSION,
    requiredFeatures: ['service-probe/v1-draft', 'model-discovery/v1-draft', 'filesystem-effects/v1'] });
  await bare.request('bootstrap', bootstrapPayload());
  await bare.batch([['conversation.insert', ['c1', '', Date.now(), null, null, 'chat'], 1],
    ['preference.insert', [DIRECTORY_KEY, ''], 1]]);
  const status = statSync(root, { bigint: true });
  const script = {
    calls, root,
    binding: serviceBinding('principal-1', { id: 'p1', revision: 1, model_id: 'gpt-4o-mini' },
      { id: serviceConfigId, model_service_id: 'openai', credential_ref: CREDENTIAL, revision: 1 }),
    // The same catalog the host offers for a conversation with a granted folder.
    tools: offeredTools({ hasContext: false, hasGrants: true }),
    versions: { directory_list: 'list@1', directory_glob: 'glob@1', directory_grep: 'grep@1' },
    identity: { rootDevice: String(BigInt.asIntN(32, status.dev)), rootInode: String(status.ino) },
  };

  // Host and script take turns round by round, so both meet the same load;
  // the first round of each warms up.
  const turns = [];
  const scripts = [];
  let seq = 1;
  for (let i = 0; i < ROUNDS + 1; i += 1) {
    const hostMs = await elapsedMs(async () => {
      const events = await host.runEvents((await send(host, `round ${i}`)).runId);
      if (events[events.length - 1].kind !== 'run.completed') throw new Error('the turn failed');
    });
    const scriptMs = await elapsedMs(async () => { seq = await bareTurn(bare, script, `round ${i}`, seq) + 1; });
    if (i > 0) {
      turns.push(hostMs);
      scripts.push(scriptMs);
    }
  }
  await host.close();
  bare.child.stdin.end();
  const figures = { notes: NOTES, toolCalls: calls.length, rounds: ROUNDS,
    hostTurnMs: median(turns), bareScriptMs: median(scripts) };
  figures.ratio = Number((figures.hostTurnMs / figures.bareScriptMs).toFixed(3));
  // Each round's two turns met the same load: the median of their ratios.
  figures.pairedRatio = Number(median(turns.map((ms, n) => ms / scripts[n])).toFixed(3));
  process.stdout.write(`${JSON.stringify(figures)}\n`);
}

main().finally(() => { for (const fn of cleanups.reverse()) fn(); }).catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exitCode = 1;
});
