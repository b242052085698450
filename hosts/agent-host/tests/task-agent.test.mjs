// A document task the agent starts from a conversation, against a stand-in
// desktop: the document is lent to the run, its source and the runtime's
// snapshot fetched, the person's consent asked, and only then the task
// begins; a completed job's effect is finalized and the lent session
// released; a refused consent begins nothing and still releases.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { tabraTasks } from '../tabra-tasks.mjs';
import { HostError, isUuid } from '../worker.mjs';

const BYTES = Buffer.from('# Note\n\nteh text\n');
const SNAPSHOT = {
  documentId: 'reader-doc-1', format: 'md', revisionHint: '1:17', byteSize: BYTES.length, modifiedMs: 1,
  contentDigest: `sha256:${createHash('sha256').update(BYTES).digest('hex')}`, bytes: [...BYTES],
};
const RUN = '9b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e15';
const SESSION = 'a'.repeat(32);
const SOURCE = {
  publication: { surface: 'reader', rootRef: 'reader-local', objectRef: 'reader-doc-1', kind: 'document', title: 'n.md' },
  activation: 'reader/v1',
};

function desktop({ refuse } = {}) {
  const requests = [];
  const request = async (key, body) => {
    requests.push({ key, ...body });
    const what = body.operation ?? body.action;
    if (refuse === what) throw new HostError('consent_declined');
    if (key === 'ownerRequest') {
      if (what === 'metadata') return { name: 'n.md', revision: SNAPSHOT.contentDigest };
      if (what === 'tabra') return { sessionId: SESSION, objectRef: 'reader-doc-1' };
      return { released: true };
    }
    if (key === 'tabraPermitRequest') return body.action === 'acquire' ? { permitId: 'p' } : { released: true };
    if (what === 'source') return { source: SNAPSHOT, fence: 'e:1:t' };
    if (what === 'snapshot') return { scopeRef: body.scopeRef, issued: [] };
    if (what === 'consent') return { approved: true };
    if (what === 'issue') return { scopeRef: body.scopeRef, opaqueHandle: 'handle-7' };
    if (what === 'finalAuthorize') return { allowed: true, authorization: { effectId: 'e' } };
    throw new HostError('protocol_error');
  };
  return { requests, request };
}

function model(answer) {
  return {
    query: async (name) => (name === 'profile.list'
      ? [{ id: 'p1', lifecycle: 'active', service_config_id: 's1', model_id: 'm', revision: 1 }]
      : [{ id: 's1', enabled: true, model_service_id: 'openai', credential_ref: 'c', revision: 1 }]),
    request: async (method, payload, onEvent) => {
      onEvent({ kind: 'data', data: { choices: [{ delta: { content: answer } }] } });
      onEvent({ kind: 'end', state: 'completed' });
      return {};
    },
  };
}

const call = { conversationId: 'c1', runId: RUN, signal: new AbortController().signal };

async function settled(methods, taskId) {
  for (let i = 0; i < 500; i++) {
    const { events } = await methods['tabra.events']({ taskId, afterSequence: 0 });
    if (events.some((e) => e.kind === 'job.settled')) return events;
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error('the job did not settle');
}

test('the agent lends, fetches, asks consent, begins, then finalizes and releases', async () => {
  const side = desktop();
  const { methods, documentTask } = tabraTasks({ principal: 'u', desktopRequest: side.request });
  const started = await documentTask(model('# Note\n\nthe text\n'), call, SOURCE,
    { candidateId: 'x', kind: 'proofread', request: 'fix typos' });
  assert.equal(started.state, 'running');
  const events = await settled(methods, started.taskId);
  assert.deepEqual(events.at(-1).payload, { authorized: true });

  const steps = side.requests.map((r) => `${r.key}:${r.operation ?? r.action}`);
  assert.deepEqual(steps, ['ownerRequest:metadata', 'ownerRequest:tabra', 'tabraAgentRequest:source',
    'tabraAgentRequest:snapshot', 'tabraAgentRequest:consent', 'tabraPermitRequest:acquire', 'tabraAgentRequest:issue',
    'tabraAgentRequest:finalAuthorize', 'ownerRequest:releaseTabra', 'tabraPermitRequest:release']);
  const byStep = (s) => side.requests[steps.indexOf(s)];
  const lease = byStep('ownerRequest:tabra').object;
  assert.ok(isUuid(lease.runId) && lease.runId !== RUN);
  assert.equal(lease.sourceDigest, SNAPSHOT.contentDigest);
  const consent = byStep('tabraAgentRequest:consent');
  assert.equal(consent.sessionId, SESSION);
  assert.equal(consent.sourceDigest, SNAPSHOT.contentDigest);
  assert.equal(consent.fence, 'e:1:t');
  assert.ok(isUuid(consent.invocationId));
  assert.equal(byStep('tabraPermitRequest:acquire').fence, 'e:1:t');
  assert.deepEqual(byStep('tabraAgentRequest:finalAuthorize'), {
    key: 'tabraAgentRequest', action: 'finalAuthorize', scopeRef: 'reader-doc-1', opaqueHandle: 'handle-7',
    sessionId: SESSION, objectRef: 'reader-doc-1', sourceDigest: SNAPSHOT.contentDigest,
  });
  assert.deepEqual(byStep('ownerRequest:releaseTabra').object, { runId: lease.runId });

  // The window finds the run's task for the document.
  const active = await methods['tabra.activeTask']({ runId: RUN, source: SNAPSHOT });
  assert.equal(active.task.taskId, started.taskId);
  assert.equal(active.task.runId, RUN);
  const job = await methods['tabra.read']({ jobId: started.jobId });
  assert.equal(job.text, '# Note\n\nthe text\n');
});

test('a refused step begins no task and releases what was lent', async () => {
  for (const refuse of ['consent', 'source']) {
    const side = desktop({ refuse });
    const { methods, documentTask } = tabraTasks({ principal: 'u', desktopRequest: side.request });
    await assert.rejects(documentTask(model('x'), call, SOURCE, { candidateId: 'x', kind: 'revision' }),
      { code: 'consent_declined' }, refuse);
    assert.equal(side.requests.at(-1).operation, 'releaseTabra', refuse);
    assert.ok(!side.requests.some((r) => r.key === 'tabraPermitRequest'), refuse);
    assert.deepEqual(await methods['tabra.activeTask']({ runId: RUN, source: SNAPSHOT }), { task: null });
  }
  const { documentTask } = tabraTasks({ principal: 'u', desktopRequest: desktop().request });
  assert.deepEqual(await documentTask(model('x'), call, SOURCE, { candidateId: 'x', kind: 'translate' }),
    { error: 'protocol_error' });
  const feed = { ...SOURCE, publication: { ...SOURCE.publication, surface: 'feed' } };
  await assert.rejects(documentTask(model('x'), call, feed, { candidateId: 'x', kind: 'revision' }), { code: 'scope_denied' });
});

// A stand-in reader that keeps its lent sessions by lease, as the desktop
// does: a release gives back every session of its lease.
function leasingDesktop() {
  const leases = new Map(); // lease -> session ids
  let next = 0;
  const base = desktop();
  const request = async (key, body) => {
    const what = body.operation ?? body.action;
    if (key === 'ownerRequest' && what === 'tabra') {
      next += 1;
      const sessionId = String(next).repeat(32).slice(0, 32);
      leases.set(body.object.runId, [...(leases.get(body.object.runId) ?? []), sessionId]);
      return { sessionId, objectRef: body.publication.objectRef };
    }
    if (key === 'ownerRequest' && what === 'releaseTabra') {
      leases.delete(body.object.runId);
      return { released: true };
    }
    if (what === 'source') return { source: { ...SNAPSHOT, documentId: body.objectRef }, fence: 'e:1:t' };
    return base.request(key, body);
  };
  const held = () => [...leases.values()].flat();
  return { request, held };
}

// A model whose answer waits until `go` is called.
function heldModel(answer) {
  let go;
  const gate = new Promise((resolve) => { go = resolve; });
  const inner = model(answer);
  return { go, host: { ...inner, request: async (...args) => { await gate; return inner.request(...args); } } };
}

test('two tasks of one run on reader files each give back only their own lent session', { timeout: 240_000 }, async () => {
  const side = leasingDesktop();
  const { methods, documentTask } = tabraTasks({ principal: 'u', desktopRequest: side.request });
  const source = (objectRef) => ({ ...SOURCE, publication: { ...SOURCE.publication, objectRef } });
  const first = heldModel('# Note\n\nthe text\n');
  const second = heldModel('# Other\n');
  const a = await documentTask(first.host, call, source('reader-doc-1'), { candidateId: 'x', kind: 'proofread' });
  const b = await documentTask(second.host, call, source('reader-doc-2'), { candidateId: 'y', kind: 'revision' });
  assert.equal(side.held().length, 2);

  first.go();
  await settled(methods, a.taskId);
  // The second task's session is still lent while its job runs.
  assert.equal(side.held().length, 1);
  second.go();
  await settled(methods, b.taskId);
  assert.deepEqual(side.held(), []);
});
