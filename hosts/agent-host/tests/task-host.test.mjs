// Document tasks through the real agent host process and native host, the
// test playing the desktop: conversions and the verifier's health need no
// model; with the loopback model provider and a keyring, a Markdown and a
// Word task each run, are finalized into candidates, and the Word one
// carries the verdict the test's verifier gives; a held job is cancelled.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { docxFromParagraphs, docxParagraphs } from '../docx.mjs';
import {
  AgentHost, hasKeyring, hasRuntime, openConversation, startProvider, storeSecret, tempDir,
} from './host-driver.mjs';

const skip = hasRuntime ? false : 'needs the build\'s runtime folder';
const skipModel = hasKeyring ? false : 'needs with_keyring.sh and the build\'s runtime folder';
const digest = (bytes) => `sha256:${createHash('sha256').update(bytes).digest('hex')}`;
const FENCE = 'epoch:1:token';

// The desktop's answers: permits and agent requests granted, a verifier
// that passes what it is given and is there for probes, a PDF printer.
function desktop(verdict = 'pass') {
  return (key, request) => {
    if (key === 'tabraPermitRequest') {
      return { ok: true, value: request.action === 'acquire' ? { permitId: 'permit-1' } : { released: true } };
    }
    if (key === 'tabraAgentRequest') {
      if (request.action === 'issue') return { ok: true, value: { scopeRef: request.scopeRef, opaqueHandle: 'h-1' } };
      if (request.action === 'conversionIssue') return { ok: true, value: { conversionHandle: 'c-1' } };
      if (request.action === 'conversionFinal') return { ok: true, value: { authorization: {} } };
    }
    if (key === 'tabraVisualRequest') {
      if (request.action === 'probe') return { ok: true, value: { verifier: 'ostrel-docx-render-v1', status: 'ready' } };
      if (request.action === 'verify') {
        return { ok: true, value: { verifier: 'ostrel-docx-render-v1', status: verdict, pages: 1,
          outputDigest: digest(Buffer.from(request.candidate, 'base64')) } };
      }
      return { ok: true, value: { cancelled: true } };
    }
    if (key === 'conversionPdfRequest') {
      return { ok: true, value: { bytes: Buffer.from('%PDF-1.4\n%%EOF\n').toString('base64') } };
    }
    return { ok: false, reason: 'source_unavailable' };
  };
}

const source = (bytes, format, documentId = `doc-${format}`) => ({
  documentId, format, revisionHint: '1700000000000:10', contentDigest: digest(bytes), byteSize: bytes.length,
  modifiedMs: 1700000000000, bytes: [...bytes],
});

test('conversion snapshots are issued, converted and finalized by the host', { skip }, async (t) => {
  const host = new AgentHost({ dataDir: tempDir(t, 'task-host-'), answer: desktop() });
  t.after(() => host.close());
  const docx = await host.call('conversion.snapshot', { source: { name: 'note.md', text: '# Title\n\nBody\n' }, target: 'docx' });
  assert.equal(docx.name, 'note.docx');
  assert.deepEqual(docxParagraphs(Buffer.from(docx.base64, 'base64')),
    [{ text: 'Title', heading: 1 }, { text: 'Body', heading: 0 }]);
  const pdf = await host.call('conversion.snapshot', { source: { name: 'note.md', text: '# Title\n' }, target: 'pdf' });
  assert.equal(Buffer.from(pdf.base64, 'base64').toString(), '%PDF-1.4\n%%EOF\n');
  const printed = host.hostRequests.find((r) => r.key === 'conversionPdfRequest');
  assert.match(Buffer.from(printed.request.bytes, 'base64').toString(), /<h1>Title<\/h1>/);
  const actions = host.hostRequests.filter((r) => r.key === 'tabraAgentRequest').map((r) => r.request.action);
  assert.deepEqual(actions, ['conversionIssue', 'conversionFinal', 'conversionIssue', 'conversionFinal']);
  assert.equal(await host.failure('conversion.snapshot', { source: { text: 'x' }, target: 'odt' }), 'protocol_error');
});

test('a begin of a withdrawn request reaches the desktop as a known code, and starts nothing', { skip }, async (t) => {
  const host = new AgentHost({ dataDir: tempDir(t, 'task-host-'), answer: desktop() });
  t.after(() => host.close());
  const bytes = Buffer.from('# Note\n\nText.\n');
  const begin = (requestId) => ({ kind: 'revision', source: source(bytes, 'md'), assignments: [], requestId,
    authorityFence: FENCE, scopeRef: 'doc-md', retryOfJobId: null });
  // Aborted before any begin, and aborted while only reserved for proofreading.
  const early = '6f1c2a4e-1d2b-4c3a-9e8f-0a1b2c3d4e5f';
  assert.deepEqual(await host.call('tabra.abort', { requestId: early }), { requestId: early, aborted: true });
  const reserved = '7a2d3b5f-2e3c-4d4b-8f9a-1b2c3d4e5f60';
  const reservation = await host.call('tabra.reserveProofread', { requestId: reserved, retryOfJobId: null, source: source(bytes, 'md') });
  assert.equal(reservation.state, 'reserved');
  await host.call('tabra.abort', { requestId: reserved });
  for (const requestId of [early, reserved]) {
    assert.equal(await host.failure('tabra.begin', begin(requestId)), 'job_unavailable');
    assert.deepEqual(await host.call('tabra.activeTask', { source: source(bytes, 'md') }), { task: null });
  }
});

test('health reports the verifier ready once a probe came back', { skip }, async (t) => {
  const host = new AgentHost({ dataDir: tempDir(t, 'task-host-'), answer: desktop() });
  t.after(() => host.close());
  assert.deepEqual(await host.call('tabra.health'), { visualVerifier: 'unavailable' });
  const deadline = Date.now() + 60_000;
  let health;
  do {
    health = await host.call('tabra.health');
  } while (health.visualVerifier !== 'ready' && Date.now() < deadline);
  assert.equal(health.visualVerifier, 'ready');
  assert.ok(host.hostRequests.some((r) => r.key === 'tabraVisualRequest' && r.request.action === 'probe'));
});

async function modelHost(t, credentialRef, verdict) {
  storeSecret(credentialRef, 'sk-task-secret');
  const provider = await startProvider(t);
  const host = new AgentHost({ dataDir: tempDir(t, 'task-host-'), env: provider.env, answer: desktop(verdict) });
  t.after(() => host.close());
  await openConversation(host, credentialRef);
  return { provider, host };
}

async function completed(host, taskId) {
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    const { state, events } = await host.call('tabra.events', { taskId, afterSequence: 0 });
    if (state !== 'running') return { state, events };
  }
  throw new Error('the task did not end');
}

const begin = (host, snapshot, requestId, kind = 'revision') => host.call('tabra.begin', {
  kind, source: snapshot, assignments: ['写得更清楚'], requestId, authorityFence: FENCE, scopeRef: snapshot.documentId,
  retryOfJobId: null,
});

test('a Markdown and a Word task run with the model and finalize into verified candidates', { skip: skipModel }, async (t) => {
  const { provider, host } = await modelHost(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e71');
  provider.plan({ first: [], answer: '# Clear\n\nThe text, clearer.\n' });

  const note = source(Buffer.from('# Note\n\nteh text\n'), 'md');
  const word = source(docxFromParagraphs([{ text: 'Report', heading: 1 }, { text: 'teh body', heading: 0 }]), 'docx');
  for (const snapshot of [note, word]) {
    const task = await begin(host, snapshot, crypto.randomUUID());
    const { state, events } = await completed(host, task.taskId);
    assert.equal(state, 'completed', JSON.stringify(events));
    assert.deepEqual(events.map((e) => e.kind).filter((k) => k !== 'job.progress'),
      ['task.started', 'job.started', 'job.permitted', 'job.issued', 'job.completed']);
    const prompt = JSON.parse(provider.requests().pop().body).messages.map((m) => m.content).join('\n');
    assert.match(prompt, /写得更清楚/);
    assert.match(prompt, snapshot.format === 'md' ? /teh text/ : /# Report\n\nteh body/);

    const staged = await host.call('tabra.stage', { jobId: task.jobId, source: snapshot });
    assert.ok(staged.changes.added > 0);
    const candidate = await host.call('tabra.finalize', { jobId: task.jobId, reviewRevision: 1, source: snapshot,
      authorityFence: FENCE });
    const bytes = Buffer.from(candidate.bytes);
    assert.equal(candidate.outputDigest, digest(bytes));
    assert.equal(candidate.visualReport.status, 'pass');
    assert.equal(candidate.visualReport.outputDigest, candidate.outputDigest);
    if (snapshot.format === 'md') {
      assert.equal(bytes.toString(), '# Clear\n\nThe text, clearer.\n');
      assert.equal(candidate.visualReport.verifier, 'markdown-structure-v1');
    } else {
      assert.deepEqual(docxParagraphs(bytes), [{ text: 'Clear', heading: 1 }, { text: 'The text, clearer.', heading: 0 }]);
      assert.equal(candidate.visualReport.verifier, 'ostrel-docx-render-v1');
    }
    const job = await host.call('tabra.read', { jobId: task.jobId });
    assert.equal(job.phase, 'verified');
  }
  // The requests the work sent, in their shapes.
  const permits = host.hostRequests.filter((r) => r.key === 'tabraPermitRequest').map((r) => r.request);
  assert.deepEqual(permits.map((p) => p.action), ['acquire', 'release', 'acquire', 'release']);
  assert.equal(permits[0].fence, FENCE);
  const issues = host.hostRequests.filter((r) => r.key === 'tabraAgentRequest').map((r) => r.request);
  assert.deepEqual(issues.map((i) => [i.action, i.scopeRef, i.toolVersion]),
    [['issue', 'doc-md', 'tabra-task/1'], ['issue', 'doc-docx', 'tabra-task/1']]);
  const verify = host.hostRequests.filter((r) => r.key === 'tabraVisualRequest' && r.request.action === 'verify');
  assert.equal(verify.length, 1);
  assert.equal(verify[0].request.kind, 'revision');
  assert.deepEqual(Buffer.from(verify[0].request.source, 'base64'), Buffer.from(word.bytes));
});

test('a Word candidate the verifier fails is not verified, and a held job is cancelled', { skip: skipModel }, async (t) => {
  const { provider, host } = await modelHost(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e72', 'fail');
  provider.plan({ first: [], answer: 'New body' });
  const word = source(docxFromParagraphs([{ text: 'Body', heading: 0 }]), 'docx');
  const task = await begin(host, word, crypto.randomUUID(), 'format');
  assert.equal((await completed(host, task.taskId)).state, 'completed');
  const candidate = await host.call('tabra.finalize', { jobId: task.jobId, reviewRevision: 1, source: word });
  assert.equal(candidate.visualReport.status, 'fail');
  assert.equal((await host.call('tabra.read', { jobId: task.jobId })).phase, 'review');

  provider.plan({ first: [], answer: 'slow', delayMs: 120_000 });
  const held = await begin(host, word, crypto.randomUUID());
  const cancelled = await host.call('tabra.cancel', { jobId: held.jobId });
  assert.equal(cancelled.state, 'cancelled');
  assert.equal((await completed(host, held.taskId)).state, 'cancelled');
});
