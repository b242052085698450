// The tools of the person's MCP servers in a turn, through the real agent
// host and native host, with the desktop's answers scripted as the extension
// runtime gives them: which tools are offered, the person's confirmation, the
// call's request and result, and the cancel of a call still running.
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { test } from 'node:test';

import { mcpSchemaProperties } from '../mcp-tools.mjs';
import {
  AgentHost, COMMAND, hasKeyring, openConversation, send, startProvider, storeSecret, tempDir,
} from './host-driver.mjs';

const skip = hasKeyring ? false : 'needs with_keyring.sh and the build\'s runtime folder';
const CONNECTOR = '4d6f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b';
// A remote server the person is signed out of: its tools are not offered.
const SIGNED_OUT = '9a1b2c3d-4e5f-4a6b-8c7d-1e2f3a4b5c6d';
const key = createHash('sha256').update(CONNECTOR).digest('hex');
const name = (tool) => `mcp_${key.slice(0, 8)}_${tool}`;

const TOOLS = [
  { name: 'lookup', description: 'Look a word up', readOnly: true,
    schema: { type: 'object', properties: { word: { type: 'string', format: 'hostname' } }, required: ['word'] } },
  // A keyword the native host refuses: left out, the others still offered.
  { name: 'odd', description: '', readOnly: true, schema: { type: 'object', 'x-extra': 1 } },
  { name: 'erase all', description: 'Erase everything', readOnly: false, schema: { type: 'object', properties: {} } },
  { name: 'wait', description: 'Never answers', readOnly: true, schema: { type: 'object' } },
];

// The runtime's answers to the host's user MCP requests; `calls` and `cancels` record them.
function runtime() {
  const calls = [];
  const cancels = [];
  const waiters = [];
  // Resolves once `holds()` is true after a request; fails after a minute.
  const until = (holds, what) => new Promise((resolve, reject) => {
    if (holds()) return resolve();
    const timer = setTimeout(() => reject(new Error(`no ${what}`)), 60_000);
    waiters.push(() => {
      if (!holds()) return false;
      clearTimeout(timer);
      resolve();
      return true;
    });
  });
  const answer = (key_, request) => {
    setImmediate(() => {
      for (const waiter of [...waiters]) if (waiter()) waiters.splice(waiters.indexOf(waiter), 1);
    });
    if (key_ !== 'veskoRequest' || request.operation !== 'user-mcp') return { ok: false, reason: 'source_unavailable' };
    const { operation, input } = request.payload.request;
    if (operation === 'user-mcp.info') {
      return { ok: true, value: { servers: [
        { connectorId: CONNECTOR, name: 'Words', auth: 'none', tools: TOOLS.map((t) => ({ name: t.name })) },
        { connectorId: SIGNED_OUT, name: 'Remote', auth: 'oauth', signedIn: false, tools: [{ name: 'lookup' }] },
      ] } };
    }
    if (operation === 'user-mcp.tools') {
      return { ok: true, value: { connectorId: input.connectorId, name: 'Words', tools: TOOLS } };
    }
    if (operation === 'user-mcp.cancel') {
      cancels.push(input.operationId);
      return { ok: true, value: { observed: true, remainingCount: 0 } };
    }
    calls.push(input);
    if (input.tool === 'wait') return new Promise(() => {});
    return { ok: true, value: { connectorId: CONNECTOR, tool: input.tool, ok: true,
      result: { content: [{ type: 'text', text: `${input.tool}: ${JSON.stringify(input.arguments)}` }] } } };
  };
  return { answer, calls, cancels, until };
}

test('an MCP schema is offered only as the native host takes it', () => {
  const cases = [
    [{ type: 'object', properties: { a: { type: 'string' }, b: { type: 'object', properties: { c: {} } } } }, 3],
    [{ type: 'object', $defs: { x: { type: 'string' } }, properties: { a: { $ref: '#/$defs/x' } } }, 1],
    [{ type: 'object', properties: { a: { $ref: 'https://example.org/s.json' } } }, -1],
    [{ type: 'object', $async: true }, -1],
    [{ type: 'object', 'x-extra': 1 }, -1],
    [{ type: 'string' }, -1],
    [{ type: 'object', properties: { '': {} } }, -1],
    [{ type: 'object', allOf: {} }, -1],
    [{ type: 'object', description: 'x'.repeat(32_768) }, -1],
  ];
  for (const [schema, expected] of cases) assert.equal(mcpSchemaProperties(schema), expected, JSON.stringify(schema).slice(0, 80));
  let deep = {};
  for (let i = 0; i < 40; i += 1) deep = { not: deep };
  assert.equal(mcpSchemaProperties({ type: 'object', ...deep }), -1);
});

test('a turn calls a server\'s tools: a read-only one at once, another once the person allows it', { skip }, async (t) => {
  // A key of its own: the keyring is shared with the other test files.
  const credentialRef = randomUUID();
  const provider = await startProvider(t);
  storeSecret(credentialRef, 'sk-mcp-turns');
  const { answer, calls, cancels, until } = runtime();
  const host = new AgentHost({ dataDir: tempDir(t, 'agent-mcp-'), env: provider.env, answer });
  t.after(() => host.child.kill('SIGKILL'));
  await openConversation(host, credentialRef);

  provider.plan({ first: [
    { name: name('lookup'), arguments: { word: 'harbour' } },
    { name: name('erase_all'), arguments: {} },
    { name: name('erase_all'), arguments: {} },
  ] });
  const sent = await send(host, 'Look it up.');
  const effects = [];
  for (const approved of [false, true]) {
    const asked = await host.event((e) => e.kind === 'durable' && e.event.kind === 'effect.requested'
      && !effects.includes(e.event.payload.effectId), 'a confirmation');
    effects.push(asked.event.payload.effectId);
    assert.equal(asked.event.payload.toolName, name('erase_all'));
    await host.call('confirmEffect', { conversationId: 'c1', effectId: asked.event.payload.effectId, approved });
  }
  const events = await host.runEvents(sent.runId);
  assert.equal(events[events.length - 1].kind, 'run.completed', JSON.stringify(events[events.length - 1]));
  assert.deepEqual(events.filter((e) => e.kind === 'tool.completed').map((e) => [e.payload.toolName, e.payload.code]),
    [[name('lookup'), null], [name('erase_all'), 'effect_denied'], [name('erase_all'), null]]);

  // Offered after the host's own tools, each under a version of the MCP form; the odd one not at all.
  const bodies = provider.requests().map((r) => JSON.parse(r.body));
  const offered = bodies[0].tools.map((tool) => tool.function);
  const mcp = offered.filter((f) => f.name.startsWith('mcp_'));
  assert.deepEqual(mcp.map((f) => f.name), [name('lookup'), name('erase_all'), name('wait')]);
  assert.equal(mcp[0].description, 'Words: Look a word up');
  assert.deepEqual(mcp[0].parameters, TOOLS[0].schema);
  // Two calls ran, each under an operation id of its own, with the server's own tool name.
  assert.deepEqual(calls.map((c) => [c.connectorId, c.tool, c.arguments]),
    [[CONNECTOR, 'lookup', { word: 'harbour' }], [CONNECTOR, 'erase all', {}]]);
  assert.equal(new Set(calls.map((c) => c.operationId)).size, 2);
  assert.ok(calls.every((c) => c.operationId.length === 36));
  const results = bodies[1].messages.filter((m) => m.role === 'tool').map((m) => JSON.parse(m.content));
  assert.deepEqual(results, [
    { text: 'lookup: {"word":"harbour"}', isError: false }, { error: 'effect_denied' },
    { text: 'erase all: {}', isError: false }]);
  assert.deepEqual(cancels, []);

  // A call still running when its run is cancelled is cancelled at the desktop too.
  provider.plan({ first: [{ name: name('wait'), arguments: {} }] });
  const waiting = await send(host, 'Wait for it.');
  await host.event((e) => e.kind === 'durable' && e.event.runId === waiting.runId && e.event.kind === 'tool.started',
    'the call\'s start');
  await until(() => calls.length === 3, 'third call');
  await host.call('cancel', { commandId: COMMAND, runId: waiting.runId });
  const cancelled = await host.runEvents(waiting.runId);
  assert.deepEqual(cancelled.filter((e) => e.kind === 'tool.completed').map((e) => e.payload.code), ['cancelled']);
  await until(() => cancels.length === 1, 'cancel');
  assert.deepEqual(cancels, [calls[2].operationId]);
  await host.close();
});
