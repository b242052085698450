// Document tasks outlive the agent host process: through the real host and
// native host, a task reviewed, finalized and saved as a template is found
// as it was by the next host over the same data folder, even after a kill;
// a job that was running at the kill is failed, and the task can resume;
// past the limit the oldest tasks go, from the store as well.
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { test } from 'node:test';

import { TASK_LIMIT } from '../tabra-tasks.mjs';
import {
  AgentHost, hasKeyring, hasRuntime, openConversation, startProvider, storeSecret, tempDir,
} from './host-driver.mjs';

const skip = hasKeyring ? false : 'needs with_keyring.sh and the build\'s runtime folder';
const skipStore = hasRuntime ? false : 'needs the build\'s runtime folder';
const digest = (bytes) => `sha256:${createHash('sha256').update(bytes).digest('hex')}`;
const FENCE = 'epoch:1:token';
const BYTES = Buffer.from('# Note\n\nteh text\n');
const SOURCE = {
  documentId: 'doc-md', format: 'md', revisionHint: '1700000000000:17:revision:none', contentDigest: digest(BYTES),
  byteSize: BYTES.length, modifiedMs: 1700000000000, bytes: [...BYTES],
};

function desktop(key, request) {
  if (key === 'tabraPermitRequest') {
    return { ok: true, value: request.action === 'acquire' ? { permitId: 'permit-1' } : { released: true } };
  }
  if (key === 'tabraAgentRequest' && request.action === 'issue') {
    return { ok: true, value: { scopeRef: request.scopeRef, opaqueHandle: 'h-1' } };
  }
  if (key === 'tabraVisualRequest') return { ok: true, value: { verifier: 'ostrel-docx-render-v1', status: 'ready' } };
  return { ok: false, reason: 'source_unavailable' };
}

async function ended(host, taskId) {
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    const { state, events } = await host.call('tabra.events', { taskId, afterSequence: 0 });
    if (state !== 'running') return { state, events };
  }
  throw new Error('the task did not end');
}

const begin = (host, requestId) => host.call('tabra.begin', {
  kind: 'revision', source: SOURCE, assignments: ['写得更清楚'], requestId, authorityFence: FENCE,
  scopeRef: SOURCE.documentId, retryOfJobId: null,
});

test('tasks, jobs and templates are found by the next host after a kill', { skip }, async (t) => {
  // A handle of its own: the session's keyring holds other tests' secrets.
  const credentialRef = randomUUID();
  storeSecret(credentialRef, 'sk-task-store');
  const provider = await startProvider(t);
  const dataDir = tempDir(t, 'task-store-');
  const first = new AgentHost({ dataDir, env: provider.env, answer: desktop });
  t.after(() => first.close());
  await openConversation(first, credentialRef);

  provider.plan({ first: [], answer: '# Note\n\nThe text.\n' });
  const requestId = randomUUID();
  const done = await begin(first, requestId);
  assert.equal((await ended(first, done.taskId)).state, 'completed');
  await first.call('tabra.stage', { jobId: done.jobId, source: SOURCE });
  const candidate = await first.call('tabra.finalize', { jobId: done.jobId, reviewRevision: 1, source: SOURCE });
  assert.equal(candidate.visualReport.status, 'pass');
  await first.call('tabra.reviewTemplate', { jobId: done.jobId, revision: 1, review: { name: '清楚一些' } });
  const template = await first.call('tabra.saveTemplate', { jobId: done.jobId, revision: 1, source: SOURCE });
  await first.call('tabra.recordSaveResult', { jobId: done.jobId, receipt: { status: 'committed', operationId: 'op-1' } });
  const aborted = randomUUID();
  await first.call('tabra.abort', { requestId: aborted });

  provider.plan({ first: [], answer: 'slow', delayMs: 120_000 });
  const held = await begin(first, randomUUID());
  assert.equal(held.state, 'running');
  const before = await first.call('tabra.events', { taskId: done.taskId, afterSequence: 0 });
  first.child.kill('SIGKILL');
  await first.exited;

  const second = new AgentHost({ dataDir, env: provider.env, answer: desktop });
  t.after(() => second.close());
  const job = await second.call('tabra.read', { jobId: done.jobId });
  assert.equal(job.text, '# Note\n\nThe text.\n');
  assert.equal(job.phase, 'verified');
  assert.equal(job.staged, true);
  assert.deepEqual(job.verified, { outputDigest: candidate.outputDigest });
  assert.equal(job.review.candidateDigest, candidate.planDigest);
  const after = await second.call('tabra.events', { taskId: done.taskId, afterSequence: 0 });
  const steps = (events) => events.filter((e) => e.kind !== 'job.progress').map((e) => [e.sequence, e.kind]);
  assert.deepEqual(steps(after.events), steps(before.events));
  assert.equal(after.events.at(-1).kind, 'job.saveRecorded');
  assert.equal(after.state, 'completed');
  // The same request begins nothing new; an aborted one stays aborted.
  assert.equal((await begin(second, requestId)).taskId, done.taskId);
  const refused = await second.failure('tabra.begin', { kind: 'revision', source: SOURCE, assignments: [],
    requestId: aborted, authorityFence: FENCE });
  assert.equal(refused, 'job_unavailable');
  const again = await second.call('tabra.finalize', { jobId: done.jobId, reviewRevision: 1, source: SOURCE });
  assert.equal(again.outputDigest, candidate.outputDigest);
  const { templates } = await second.call('tabra.templates');
  assert.deepEqual(templates.map((x) => [x.templateId, x.name, x.assignments]),
    [[template.templateId, '清楚一些', ['写得更清楚']]]);

  // The job that was running at the kill failed, and its task resumes with a new job.
  const stopped = await second.call('tabra.read', { jobId: held.jobId });
  assert.deepEqual([stopped.state, stopped.code], ['failed', 'outcome_unknown']);
  provider.plan({ first: [], answer: '# Note\n\nAgain.\n' });
  const resumed = await second.call('tabra.resume', { requestId: held.taskId, source: SOURCE, authorityFence: FENCE });
  assert.notEqual(resumed.jobId, held.jobId);
  assert.equal((await ended(second, held.taskId)).state, 'completed');
  assert.equal((await second.call('tabra.read', { jobId: resumed.jobId })).text, '# Note\n\nAgain.\n');
});

test('past the limit the oldest task goes, and stays gone after a restart', { skip: skipStore }, async (t) => {
  const dataDir = tempDir(t, 'task-store-');
  const first = new AgentHost({ dataDir, answer: desktop });
  t.after(() => first.close());
  // Without a model every job fails at once; the tasks stay.
  const begun = [];
  for (let i = 0; i <= TASK_LIMIT; i++) {
    const task = await begin(first, randomUUID());
    begun.push(task);
    assert.equal((await ended(first, task.taskId)).state, 'failed');
  }
  assert.equal(await first.failure('tabra.task', { taskId: begun[0].taskId, source: SOURCE }), 'not_found');
  await first.close();

  const second = new AgentHost({ dataDir, answer: desktop });
  t.after(() => second.close());
  assert.equal(await second.failure('tabra.task', { taskId: begun[0].taskId, source: SOURCE }), 'not_found');
  assert.equal(await second.failure('tabra.read', { jobId: begun[0].jobId }), 'not_found');
  for (const kept of [begun[1], begun.at(-1)]) {
    assert.equal((await second.call('tabra.task', { taskId: kept.taskId, source: SOURCE })).state, 'failed');
  }
});
