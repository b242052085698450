// The runtime host as the desktop drives it, every frame in both directions
// checked against the protocol schema.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, frame, ready, startHost } from './host-driver.mjs';

const here = dirname(fileURLToPath(import.meta.url));

test('the handshake echoes the epoch and digests, and nothing else is served before it', async (t) => {
  const host = await startHost(t);
  const early = check(await host.request('snapshot'));
  assert.deepEqual(early.error, { code: 'host_starting' });
  const reply = await ready(host);
  assert.equal(reply.result.ready, true);
  assert.equal(reply.result.hostEpoch, host.hostEpoch);
  assert.equal(reply.result.protocol, 'vesko-desktop/v1');
  const again = check(await host.request('handshake', {}));
  assert.deepEqual(again.error, { code: 'protocol_conflict' });
});

test('a host started with a digest that is not its own exits with status 2', async (t) => {
  const host = await startHost(t, { sidecarDigest: 'sha256:' + '0'.repeat(64) });
  assert.equal(await host.exited, 2);
});

test('enabling an application yields an active tuple with a parseable lease and a new generation', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const before = check(await host.request('snapshot')).result;
  assert.equal(before.applications.length, 4);
  assert.ok(before.applications.every((a) => !a.activeTuple));
  const action = { action: { type: 'enable', extensionId: 'ostrel.feed', idempotencyKey: 'k' } };
  const enabled = check(await host.request('action', action, 'k')).result;
  const feed = enabled.applications.find((a) => a.packageId === 'ostrel.feed');
  assert.equal(feed.activeTuple.hostEpoch, host.hostEpoch);
  assert.equal(feed.activeTuple.bindingGeneration, 1);
  assert.match(feed.activeTuple.leaseExpiresAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.match(feed.activeTuple.sourceDigest, /^sha256:[0-9a-f]{64}$/);
  const extension = enabled.extensions.find((e) => e.id === 'ostrel.feed.surface.feed');
  assert.deepEqual([extension.desiredState, extension.lifecycleState, extension.reason], ['enabled', 'active', null]);
  // The same key with other input is a conflict, not a second effect.
  const other = { action: { type: 'disable', extensionId: 'ostrel.feed', idempotencyKey: 'k' } };
  assert.deepEqual(check(await host.request('action', other, 'k')).error, { code: 'idempotency_conflict' });
  const unknown = { action: { type: 'enable', extensionId: 'ostrel.none', idempotencyKey: 'u' } };
  assert.deepEqual(check(await host.request('action', unknown, 'u')).error, { code: 'extension_unknown' });
});

test('permits are granted under the current fence only and released once', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const auth = check(await host.request('tabra.authorize')).result;
  assert.equal(auth.hostEpoch, host.hostEpoch);
  assert.equal(auth.authorization.capabilityId, 'tabra.docx.operation');
  const fence = `${auth.hostEpoch}:${auth.authorization.generation}:${auth.authorization.fenceToken}`;
  const permitId = randomUUID();
  assert.deepEqual(check(await host.request('tabra.acquire', { fence, permitId })).result, { permitId });
  assert.deepEqual(check(await host.request('tabra.acquire', { fence, permitId })).error, { code: 'permit_conflict' });
  assert.deepEqual(check(await host.request('tabra.acquire', { fence: fence + 'x', permitId: randomUUID() })).error,
    { code: 'fence_stale' });
  assert.ok(check(await host.request('tabra.release', { permitId })).result);
  assert.deepEqual(check(await host.request('tabra.release', { permitId })).error, { code: 'permit_unknown' });
  // The agent runtime going away moves the fence on.
  await host.request('tabra.observeAgentRuntime', { ready: true });
  await host.request('tabra.observeAgentRuntime', { ready: false });
  assert.deepEqual(check(await host.request('tabra.acquire', { fence, permitId: randomUUID() })).error,
    { code: 'fence_stale' });
  const conversion = check(await host.request('tabra.conversionAuthorize')).result;
  assert.equal(conversion.authorization.capabilityId, 'tabra.conversion.operation');
});

test('an agent host\'s conversions and effects are issued under the fence and finalized once', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const principalId = randomUUID();
  const hostGeneration = randomUUID();
  const conversion = (operation, input) => host.request('tabra.conversionAgent',
    { principalId, hostGeneration, operation, input });
  const issued = check(await conversion('issue', { inputDigest: 'sha256:in', target: 'docx' })).result;
  const final = { conversionHandle: issued.conversionHandle, inputDigest: 'sha256:in', outputDigest: 'sha256:out' };
  assert.deepEqual(check(await conversion('final', { ...final, inputDigest: 'sha256:other' })).error,
    { code: 'TABRA_AGENT_AUTHORIZATION_UNKNOWN' });
  const allowed = check(await conversion('final', final)).result;
  assert.equal(allowed.authorization.capabilityId, 'tabra.conversion.operation');
  assert.equal(allowed.authorization.outputDigest, 'sha256:out');
  assert.deepEqual(check(await conversion('final', final)).error, { code: 'TABRA_AGENT_AUTHORIZATION_UNKNOWN' });
  // A fence that moved after the issue refuses the finalization.
  const stale = check(await conversion('issue', { inputDigest: 'sha256:in' })).result;
  await host.request('tabra.observeAgentRuntime', { ready: true });
  await host.request('tabra.observeAgentRuntime', { ready: false });
  assert.deepEqual(check(await conversion('final', { ...final, conversionHandle: stale.conversionHandle })).error,
    { code: 'TABRA_AGENT_AUTHORIZATION_STALE' });

  const consumerId = `agent-host:${principalId}`;
  const effect = { consumerId, scopeRef: 'doc-1', snapshotDigest: 'd', toolVersion: '1', inputDigest: 'i', effectId: 'e-1' };
  check(await host.request('tabra.agentIssue', effect));
  const snapshot = check(await host.request('tabra.agentSnapshot', { consumerId, scopeRef: 'doc-1' })).result;
  assert.deepEqual(snapshot.issued, [{ effectId: 'e-1', current: true }]);
  assert.deepEqual(check(await host.request('tabra.agentSnapshot', { consumerId, scopeRef: 'doc-2' })).result.issued, []);
});

test('a request its table refuses answers its code and leaves nothing behind', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'vesko-manifest-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // A manifest that is JSON but no object names no application.
  writeFileSync(join(dir, 'manifest.json'), 'null');
  const host = await startHost(t);
  await ready(host);
  const consumerId = `agent-host:${randomUUID()}`;
  const effect = { consumerId, scopeRef: 'doc-1', snapshotDigest: 'd', toolVersion: '1', inputDigest: 'i', effectId: 'e-1' };
  const conversion = { principalId: 'p', hostGeneration: 'g', operation: 'final' };
  const refused = [
    ['tabra.acquire', { fence: 7, permitId: 'p-1' }, 'input_invalid'],
    ['tabra.release', { permitId: ['p-1'] }, 'input_invalid'],
    ['tabra.agentIssue', { ...effect, effectId: undefined }, 'input_invalid'],
    ['tabra.agentIssue', [effect], 'input_invalid'],
    ['tabra.agentSnapshot', { consumerId }, 'input_invalid'],
    ['tabra.agentFinal', { consumerId, scopeRef: 'doc-1', opaqueHandle: null }, 'input_invalid'],
    ['tabra.conversionAgent', { ...conversion, input: 'sha256:in' }, 'input_invalid'],
    ['tabra.conversionAgent', { ...conversion, input: { inputDigest: 'sha256:in', conversionHandle: 'h' } },
      'input_invalid'],
    ['distribution.prepare', { packageId: 'ostrel.feed', operationId: 'o', sourceRoots: 'root' }, 'input_invalid'],
    ['distribution.prepare', { packageId: 'ostrel.feed', operationId: 'o', sourceRoots: [dir] }, 'distribution_invalid'],
    ['distribution.drain', { packageId: 3 }, 'input_invalid'],
    ['distribution.admit', { packageId: 'ostrel.feed' }, 'input_invalid'],
    ['feed.extract.read', { id: 5, index: 0 }, 'feed_extract_input_invalid'],
    ['agent-owner.invocation', { request: { operation: 'feed.read', input: {} } }, 'protocol_error'],
    ['agent-owner.invocation', { request: { operation: 'feed.read', input: ['e-1'] } }, 'protocol_error'],
  ];
  for (const [method, input, code] of refused) {
    assert.deepEqual(check(await host.request(method, input)).error, { code }, `${method} ${JSON.stringify(input)}`);
  }
  assert.deepEqual(check(await host.request('tabra.agentSnapshot', { consumerId, scopeRef: 'doc-1' })).result.issued, []);
  assert.deepEqual(check(await host.request('distribution.admit', { packageId: 'ostrel.feed', operationId: 'o' })).error,
    { code: 'distribution_unprepared' });
  // The same records whole are served.
  check(await host.request('tabra.agentIssue', effect));
  assert.deepEqual(check(await host.request('tabra.agentSnapshot', { consumerId, scopeRef: 'doc-1' })).result.issued,
    [{ effectId: 'e-1', current: true }]);
});

test('unknown methods get error frames, cancels are acknowledged, a bad frame ends the host', async (t) => {
  const host = await startHost(t);
  await ready(host);
  for (const method of ['feed.extract.rewind', 'user-package.install', 'capture.erase']) {
    assert.deepEqual(check(await host.request(method)).error, { code: 'method_unknown' }, method);
  }
  const correlationId = randomUUID();
  const acknowledged = new Promise((resolve) => host.waiting.set(correlationId, resolve));
  host.sendRaw({ protocol: 'vesko-desktop/v1', kind: 'cancel', correlationId, hostEpoch: host.hostEpoch });
  const cancelled = check(await acknowledged);
  assert.equal(cancelled.kind, 'cancelled');
  assert.equal(cancelled.observed, false);
  host.child.stdin.write(frame({ protocol: 'vesko-desktop/v1', kind: 'request', hostEpoch: 'someone-else' }));
  assert.equal(await host.exited, 3);
});

test('an article travels in as chunks and back as pieces, checked by size and digest', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const page = readFileSync(join(here, 'pages', 'harbour-news.html'), 'utf8');
  const bytes = Buffer.from(page, 'utf8');
  const url = 'https://courier.example/news/harbour';
  const start = { id: 'x1', url, size: bytes.length };
  // Only the active feed application extracts.
  assert.deepEqual(check(await host.request('feed.extract.start', start)).error, { code: 'feed_extract_unavailable' });
  const action = { action: { type: 'enable', extensionId: 'ostrel.feed', idempotencyKey: 'k' } };
  check(await host.request('action', action, 'k'));
  check(await host.request('feed.extract.start', start));
  assert.deepEqual(check(await host.request('feed.extract.start', start)).error, { code: 'feed_extract_conflict' });
  // Pieces come in order: a gap is refused and changes nothing.
  const half = Math.floor(page.length / 2);
  const first = page.slice(0, half);
  assert.deepEqual(check(await host.request('feed.extract.chunk', { id: 'x1', offset: 5, text: first })).error,
    { code: 'feed_extract_input_invalid' });
  check(await host.request('feed.extract.chunk', { id: 'x1', offset: 0, text: first }));
  check(await host.request('feed.extract.chunk', { id: 'x1', offset: Buffer.byteLength(first), text: page.slice(half) }));
  assert.deepEqual(check(await host.request('feed.extract.finish', { id: 'x1', digest: '0'.repeat(64) })).error,
    { code: 'feed_extract_digest_invalid' });
  const digest = createHash('sha256').update(bytes).digest('hex');
  const finished = check(await host.request('feed.extract.finish', { id: 'x1', digest })).result;
  let text = '';
  for (let index = 0; ; index += 1) {
    const piece = check(await host.request('feed.extract.read', { id: 'x1', index })).result;
    text += piece.text;
    if (piece.hasMore !== true) break;
  }
  assert.equal(finished.bytes, Buffer.byteLength(text));
  assert.equal(finished.digest, createHash('sha256').update(text).digest('hex'));
  const projection = JSON.parse(text);
  assert.equal(projection.title, 'Harbour wall to be rebuilt after winter storms');
  assert.equal(projection.images[0].url, 'https://courier.example/images/2026/12/harbour-breach.png');
  check(await host.request('feed.extract.drop', { id: 'x1' }));
  assert.deepEqual(check(await host.request('feed.extract.read', { id: 'x1', index: 0 })).error,
    { code: 'feed_extract_unknown' });
});

test('a long projection is read in several pieces that never split a character', async (t) => {
  const host = await startHost(t);
  await ready(host);
  check(await host.request('action', { action: { type: 'enable', extensionId: 'ostrel.feed', idempotencyKey: 'k' } }, 'k'));
  // 300,000 characters of four-byte letters in paragraphs.
  const paragraph = `<p>${'\u{1D400}'.repeat(997)}, ok.</p>`;
  const page = `<html><body><article>${paragraph.repeat(300)}</article></body></html>`;
  const bytes = Buffer.from(page, 'utf8');
  check(await host.request('feed.extract.start', { id: 'x2', url: 'https://a.example/', size: bytes.length }));
  // Chunks as the desktop cuts them: at most 24000 characters each.
  let offset = 0;
  for (const piece of page.match(/[\s\S]{1,24000}/gu)) {
    check(await host.request('feed.extract.chunk', { id: 'x2', offset, text: piece }));
    offset += Buffer.byteLength(piece);
  }
  const digest = createHash('sha256').update(bytes).digest('hex');
  const finished = check(await host.request('feed.extract.finish', { id: 'x2', digest })).result;
  const pieces = [];
  for (let index = 0; ; index += 1) {
    const piece = check(await host.request('feed.extract.read', { id: 'x2', index })).result;
    pieces.push(piece.text);
    if (piece.hasMore !== true) break;
  }
  assert.ok(pieces.length > 2);
  for (const piece of pieces) assert.ok(!/[\ud800-\udbff]$|^[\udc00-\udfff]/.test(piece));
  const text = pieces.join('');
  assert.equal(finished.bytes, Buffer.byteLength(text));
  assert.ok(JSON.parse(text).contentHtml.includes(`${"\u{1D400}".repeat(997)}, ok.`));
});

// Extraction runs off the host's main thread: while a page of deep nesting
// is extracted, the host keeps answering, and the page still gives its
// article. (On the main thread the other request waited for the page.)
test('the host answers other requests while a page is extracted', async (t) => {
  const host = await startHost(t);
  await ready(host);
  check(await host.request('action', { action: { type: 'enable', extensionId: 'ostrel.feed', idempotencyKey: 'k' } }, 'k'));
  const story = 'Deep inside the page, a paragraph long enough, with commas, to be the story. ';
  const block = `${'<div>'.repeat(2000)}<p>${story}</p>${'</div>'.repeat(2000)}`;
  const page = `<html><body>${block.repeat(5)}</body></html>`;
  const bytes = Buffer.from(page, 'utf8');
  check(await host.request('feed.extract.start', { id: 'x3', url: 'https://deep.example/', size: bytes.length }));
  check(await host.request('feed.extract.chunk', { id: 'x3', offset: 0, text: page }));
  const order = [];
  const finishing = host.request('feed.extract.finish', {
    id: 'x3', digest: createHash('sha256').update(bytes).digest('hex'),
  }).then((reply) => { order.push('finish'); return reply; });
  const snapshot = host.request('snapshot').then((reply) => { order.push('snapshot'); return reply; });
  check(await snapshot);
  const finished = check(await finishing);
  assert.deepEqual(order, ['snapshot', 'finish']);
  assert.equal(typeof finished.result.bytes, 'number');
  // A finished extraction is not finished again.
  assert.deepEqual(check(await host.request('feed.extract.finish', { id: 'x3', digest: 'x' })).error,
    { code: 'feed_extract_input_invalid' });
  const text = check(await host.request('feed.extract.read', { id: 'x3', index: 0 })).result.text;
  assert.ok(JSON.parse(text).contentHtml.includes(`<p>${story}</p>`));
});

test('a frame of 1,048,577 bytes ends the host before it is read', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const header = Buffer.alloc(4);
  header.writeUInt32BE(1048577, 0);
  host.child.stdin.write(header);
  assert.equal(await host.exited, 3);
});


// The owner requests of the feed application, answered as the test says;
// each awaited by its operation name.
function feedOwner(host) {
  const asked = [];
  const answers = new Map(); // operation -> reply, or a function of the request giving one
  const waiters = [];
  const seen = new Set();
  const timer = setInterval(() => {
    for (const message of host.received) {
      if (message.kind !== 'owner-request' || seen.has(message.correlationId)) continue;
      seen.add(message.correlationId);
      check(message);
      asked.push(message);
      for (const w of waiters.splice(0)) w();
      const reply = answers.get(message.operation);
      if (!reply) continue;
      host.sendRaw({ protocol: 'vesko-desktop/v1', kind: 'owner-response', hostEpoch: host.hostEpoch,
        channelToken: message.channelToken, correlationId: message.correlationId, ...reply });
    }
  }, 5);
  // Bounded only against a host that never asks.
  const until = async (operation, count = 1) => {
    const end = Date.now() + 30000;
    while (asked.filter((m) => m.operation === operation).length < count) {
      if (Date.now() > end) throw new Error(`the host never asked ${operation}`);
      await new Promise((r) => { waiters.push(r); setTimeout(r, 1000); });
    }
    return asked.filter((m) => m.operation === operation)[count - 1];
  };
  return { asked, answers, until, stop: () => clearInterval(timer) };
}

test('the feed application asks its owner for readiness on activation, and fences and drains it before deactivating', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const owner = feedOwner(host);
  t.after(owner.stop);
  owner.answers.set('feed.ready', { result: { ready: true, feedContractVersion: 1, knowledgeCaptureContractVersion: 1 } });
  const enable = (key) => host.request('action', { action: { type: 'enable', extensionId: 'ostrel.feed', idempotencyKey: key } }, key);
  const disable = (key) => host.request('action', { action: { type: 'disable', extensionId: 'ostrel.feed', idempotencyKey: key } }, key);
  check(await enable('e1'));
  const readiness = await owner.until('feed.ready');
  assert.equal(typeof readiness.input.operationId, 'string');
  // A renewal of an active application asks nothing again.
  check(await enable('e2'));

  // The deactivation waits for the drain: no reply before the owner answered it.
  let replied = false;
  const disabling = disable('d1').then((reply) => { replied = true; return reply; });
  const fence = await owner.until('feed.fence');
  assert.equal(replied, false);
  owner.answers.set('feed.drain', { result: { databaseHandles: 0, jobs: 0, pending: 0, receiptRef: 'native-feed-drain:x' } });
  host.sendRaw({ protocol: 'vesko-desktop/v1', kind: 'owner-response', hostEpoch: host.hostEpoch,
    channelToken: fence.channelToken, correlationId: fence.correlationId,
    result: { blocked: true, operationId: fence.input.operationId, pending: 0 } });
  const drain = await owner.until('feed.drain');
  assert.equal(drain.input.operationId, fence.input.operationId);
  const off = check(await disabling).result;
  assert.equal(off.applications.find((a) => a.packageId === 'ostrel.feed').activeTuple, undefined);
  assert.deepEqual(owner.asked.map((m) => m.operation), ['feed.ready', 'feed.fence', 'feed.drain']);

  // Activated again: asked again. A drain the owner refuses is reported,
  // and the application is deactivated all the same.
  check(await enable('e3'));
  await owner.until('feed.ready', 2);
  owner.answers.set('feed.fence', { result: { blocked: true, pending: 1 } });
  owner.answers.set('feed.drain', { error: { code: 'feed_drain_unknown' } });
  assert.deepEqual(check(await disable('d2')).error, { code: 'feed_drain_unknown' });
  const after = check(await host.request('snapshot')).result;
  assert.equal(after.applications.find((a) => a.packageId === 'ostrel.feed').activeTuple, undefined);
  // Nothing is asked of an owner whose application is not active.
  check(await disable('d3'));
  assert.deepEqual(owner.asked.map((m) => m.operation).slice(3), ['feed.ready', 'feed.fence', 'feed.drain']);
});

test('an agent tool job waits for the owner\'s readiness and runs only on a ready owner', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const owner = feedOwner(host);
  t.after(owner.stop);
  owner.answers.set('feed.ready', { error: { code: 'feed_dependency_unavailable' } });
  check(await host.request('action', { action: { type: 'enable', extensionId: 'ostrel.feed', idempotencyKey: 'e' } }, 'e'));
  const invocation = (effectId) => ({ principalId: 'agent-host:test', hostGeneration: '1', workerDigest: 'sha256:' + '0'.repeat(64),
    request: { operation: 'feed.read', input: { effectId, arguments: { signalId: 's' } } } });
  assert.deepEqual(check(await host.request('agent-owner.invocation', invocation('j1'))).error, { code: 'feed_owner_unavailable' });
  assert.equal(owner.asked.filter((m) => m.operation === 'feed.tool.execute').length, 0);

  // Ready after a new activation: the job goes to the owner.
  owner.answers.set('feed.fence', { result: { blocked: true, pending: 0 } });
  owner.answers.set('feed.drain', { result: { databaseHandles: 0, jobs: 0, pending: 0, receiptRef: 'native-feed-drain:y' } });
  check(await host.request('action', { action: { type: 'disable', extensionId: 'ostrel.feed', idempotencyKey: 'd' } }, 'd'));
  owner.answers.set('feed.ready', { result: { ready: true, feedContractVersion: 1, knowledgeCaptureContractVersion: 1 } });
  owner.answers.set('feed.tool.execute', { result: { read: true } });
  check(await host.request('action', { action: { type: 'enable', extensionId: 'ostrel.feed', idempotencyKey: 'e2' } }, 'e2'));
  assert.deepEqual(check(await host.request('agent-owner.invocation', invocation('j2'))).result, { read: true });
});

test('a cancelled agent invocation cancels its tool job on the feed owner', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const owner = feedOwner(host);
  t.after(owner.stop);
  owner.answers.set('feed.ready', { result: { ready: true, feedContractVersion: 1, knowledgeCaptureContractVersion: 1 } });
  owner.answers.set('feed.tool.cancel', { result: { cancelled: true, operationId: 'j3', remainingCount: 0 } });
  check(await host.request('action', { action: { type: 'enable', extensionId: 'ostrel.feed', idempotencyKey: 'e' } }, 'e'));
  const correlationId = randomUUID();
  const answer = () => new Promise((resolve) => host.waiting.set(correlationId, resolve));
  let replied = answer();
  host.sendRaw({ protocol: 'vesko-desktop/v1', kind: 'request', correlationId, idempotencyKey: randomUUID(),
    deadlineAt: Date.now() + 120000, hostEpoch: host.hostEpoch, method: 'agent-owner.invocation',
    input: { principalId: 'agent-host:test', hostGeneration: '1', workerDigest: 'sha256:' + '0'.repeat(64),
      request: { operation: 'feed.refresh', input: { effectId: 'j3', arguments: {} } } } });
  const job = await owner.until('feed.tool.execute');
  assert.equal(job.input.request.invocationId, 'j3');
  host.sendRaw({ protocol: 'vesko-desktop/v1', kind: 'cancel', correlationId, hostEpoch: host.hostEpoch });
  const cancel = await owner.until('feed.tool.cancel');
  assert.deepEqual(cancel.input, { operationId: 'j3' });
  const seen = check(await replied);
  assert.deepEqual([seen.kind, seen.observed], ['cancelled', true]);
  replied = answer();
  // The job's own answer, once the owner gives it, ends the invocation.
  host.sendRaw({ protocol: 'vesko-desktop/v1', kind: 'owner-response', hostEpoch: host.hostEpoch,
    channelToken: job.channelToken, correlationId: job.correlationId, error: { code: 'feed_agent_cancelled' } });
  assert.deepEqual(check(await replied).error, { code: 'feed_agent_cancelled' });
});
