// Document tasks against a stand-in native host whose model answers with a
// given text: the person's request reaches the prompt, an abort stops a
// running job although aborts are served without a native host, and a
// finalized result is a candidate the desktop can verify.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { tabraMethods } from '../tabra-tasks.mjs';

const SOURCE = {
  documentId: 'doc-1', revisionHint: '1:10', contentDigest: `sha256:${'0'.repeat(64)}`, format: 'md',
  bytes: [...Buffer.from('# 旧\n')],
};

// A native host whose model answers `answer` in two pieces, or never when
// `hold` is set; it records the prompts and the cancels it was sent.
function nativeHost({ answer = '', hold = false } = {}) {
  const host = { prompts: [], cancels: [] };
  host.query = async (name) => (name === 'profile.list'
    ? [{ id: 'p1', lifecycle: 'active', service_config_id: 's1', model_id: 'm', revision: 1 }]
    : [{ id: 's1', enabled: true, model_service_id: 'openai', credential_ref: 'c', revision: 1 }]);
  host.request = async (method, payload, onEvent) => {
    if (method === 'model.cancel') {
      host.cancels.push(payload);
      host.release?.({ kind: 'end', state: 'cancelled' });
      return {};
    }
    host.prompts.push(payload.messages.map((m) => m.parts.map((p) => p.text).join('')).join('\n'));
    const end = (event) => onEvent(event);
    if (hold) {
      host.release = end;
      return {};
    }
    const half = Math.floor(answer.length / 2);
    for (const piece of [answer.slice(0, half), answer.slice(half)]) {
      onEvent({ kind: 'data', data: { choices: [{ delta: { content: piece } }] } });
    }
    end({ kind: 'end', state: 'completed' });
    return {};
  };
  return host;
}

async function settled(methods, taskId) {
  for (let i = 0; i < 200; i++) {
    const { state } = await methods['tabra.events']({ taskId, afterSequence: 0 });
    if (state !== 'running') return state;
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error('the task did not end');
}

const begin = (methods, host, requestId, assignments = []) => methods['tabra.begin']({
  source: SOURCE, requestId, kind: 'revision', assignments, scopeRef: SOURCE.documentId, authorityFence: 'f',
}, host);

test('the request reaches the model and the result finalizes as a verifiable candidate', async () => {
  const methods = tabraMethods({ principal: 'u' });
  const answer = '# 新\n\n```js\nx()\n```\n';
  const host = nativeHost({ answer });
  const task = await begin(methods, host, 'r1', ['写得更短', { ignored: true }]);
  assert.equal(await settled(methods, task.taskId), 'completed');
  assert.match(host.prompts[0], /写得更短/);
  assert.doesNotMatch(host.prompts[0], /ignored/);

  const job = await methods['tabra.read']({ jobId: task.jobId });
  assert.equal(job.text, answer);
  await assert.rejects(methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 2, source: SOURCE }),
    { code: 'stale_review' });
  await assert.rejects(methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: { ...SOURCE, revisionHint: '2:11' } }),
    { code: 'source_stale' });
  const candidate = await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: SOURCE });
  const bytes = Buffer.from(candidate.bytes);
  assert.equal(bytes.toString('utf8'), answer);
  assert.equal(candidate.outputDigest, `sha256:${createHash('sha256').update(bytes).digest('hex')}`);
  assert.equal(candidate.sourceDigest, SOURCE.contentDigest);
  assert.deepEqual(candidate.visualReport, {
    status: 'pass', verifier: 'markdown-structure-v1', format: 'md', structuralCheck: 'pass',
    sourceDigest: candidate.sourceDigest, outputDigest: candidate.outputDigest,
  });
  assert.equal(candidate.kind, 'revision');
  assert.equal(candidate.copyPurpose, 'revision');
  assert.equal(candidate.jobId, task.jobId);
  assert.equal(candidate.reviewRevision, 1);
  assert.equal(candidate.generation, 1);
  assert.match(candidate.planDigest, /^sha256:[0-9a-f]{64}$/);
  const recorded = await methods['tabra.recordSaveResult']({ jobId: task.jobId, receipt: { status: 'committed' } });
  assert.equal(recorded.recorded, true);
});

test('a result whose code fence never closes fails the structure check', async () => {
  const methods = tabraMethods({ principal: 'u' });
  const task = await begin(methods, nativeHost({ answer: '# 新\n\n```\n未闭合\n' }), 'r2');
  assert.equal(await settled(methods, task.taskId), 'completed');
  const candidate = await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: SOURCE });
  assert.equal(candidate.visualReport.status, 'fail');
});

test('an abort stops a running job through the job\'s own native host', async () => {
  const methods = tabraMethods({ principal: 'u' });
  const host = nativeHost({ hold: true });
  const task = await begin(methods, host, 'r3');
  for (let i = 0; i < 50 && host.prompts.length === 0; i++) await new Promise((resolve) => setImmediate(resolve));
  assert.equal(host.prompts.length, 1, 'the model was asked');
  // Aborts are served without a native host: none is passed here.
  assert.deepEqual(await methods['tabra.abort']({ requestId: 'r3' }, null), { requestId: 'r3', aborted: true });
  assert.equal(host.cancels.length, 1);
  assert.equal(await settled(methods, task.taskId), 'aborted');
  const job = await methods['tabra.read']({ jobId: task.jobId });
  assert.equal(job.state, 'cancelled');
  await assert.rejects(methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: SOURCE }),
    { code: 'job_not_complete' });
});
