// The runtime host as the desktop drives it, every frame in both directions
// checked against the protocol schema.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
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

