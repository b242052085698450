// Document tasks against a stand-in native host whose model answers with a
// given text and a stand-in desktop: the person's request and the skill
// reach the prompt, an abort stops a running job although aborts are served
// without a native host, a finalized Markdown result is a candidate the
// desktop can verify, and a Word result carries the verifier page's verdict.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { docxFromParagraphs, docxParagraphs } from '../docx.mjs';
import { reviewDraft } from '../task-candidates.mjs';
import { tabraMethods } from '../tabra-tasks.mjs';
import { HostError } from '../worker.mjs';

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
    { code: 'revision_conflict' });
  await assert.rejects(methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: { ...SOURCE, revisionHint: '2:11' } }),
    { code: 'stale_source' });
  const candidate = await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: SOURCE });
  const bytes = Buffer.from(candidate.bytes);
  assert.equal(bytes.toString('utf8'), answer);
  assert.equal(candidate.outputDigest, `sha256:${createHash('sha256').update(bytes).digest('hex')}`);
  assert.equal(candidate.sourceDigest, SOURCE.contentDigest);
  assert.deepEqual(candidate.visualReport, {
    status: 'pass', verifier: 'markdown-structure-v1', format: 'md', structuralCheck: 'pass',
    sourceDigest: candidate.sourceDigest, outputDigest: candidate.outputDigest,
  });
  // The job's record shows the check the finalized result passed.
  assert.deepEqual((await methods['tabra.read']({ jobId: task.jobId })).visualReport, candidate.visualReport);
  assert.equal(candidate.kind, 'revision');
  assert.equal(candidate.copyPurpose, 'revision');
  assert.equal(candidate.jobId, task.jobId);
  assert.equal(candidate.reviewRevision, 1);
  assert.equal(candidate.generation, 1);
  assert.match(candidate.planDigest, /^sha256:[0-9a-f]{64}$/);
  // The copy carries its review draft: its own text, and the task's change
  // as one suggestion over the source's text.
  const sourceText = Buffer.from(SOURCE.bytes).toString('utf8');
  const draft = candidate.markdownDraft;
  assert.deepEqual(Object.keys(draft), ['version', 'mode', 'baseline', 'draft', 'baseHash', 'reviewedBaseline', 'revisionAnchors']);
  assert.equal(draft.baseline, answer);
  assert.equal(draft.draft, answer);
  assert.equal(draft.baseHash, candidate.outputDigest);
  assert.equal(draft.reviewedBaseline, sourceText);
  assert.equal(draft.revisionAnchors.length, 1);
  const [anchor] = draft.revisionAnchors;
  assert.equal(sourceText.slice(0, anchor.baseFrom) + answer.slice(anchor.from, anchor.to) + sourceText.slice(anchor.baseTo), answer);
  assert.match(anchor.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const recorded = await methods['tabra.recordSaveResult']({ jobId: task.jobId, receipt: { status: 'committed' } });
  assert.equal(recorded.recorded, true);
});

test('a review draft spans only the changed stretch, and a result equal to its source has no anchor', () => {
  const cases = [
    ['# 标题\n\n旧的一段。\n', '# 标题\n\n新的一段。\n', 6, 7, 6, 7],
    ['abc', 'abXc', 2, 2, 2, 3],
    ['aaa', 'aa', 2, 3, 2, 2],
    ['x😀y', 'x😁y', 2, 3, 2, 3],
  ];
  for (const [before, after, baseFrom, baseTo, from, to] of cases) {
    const [anchor] = reviewDraft(before, after, 'sha256:' + '0'.repeat(64)).revisionAnchors;
    assert.deepEqual([anchor.baseFrom, anchor.baseTo, anchor.from, anchor.to], [baseFrom, baseTo, from, to], after);
  }
  const same = reviewDraft('same', 'same', 'sha256:' + '0'.repeat(64));
  assert.deepEqual(same.revisionAnchors, []);
  assert.equal(same.reviewedBaseline, undefined);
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
    { code: 'job_unavailable' });
});

// ---- Word sources, the verifier, skills and the person's review ----------

const WORD = docxFromParagraphs([{ text: '旧标题', heading: 1 }, { text: 'teh body', heading: 0 }]);
const WORD_SOURCE = {
  documentId: 'doc-2', revisionHint: '1:20', contentDigest: `sha256:${createHash('sha256').update(WORD).digest('hex')}`,
  format: 'docx', bytes: [...WORD],
};

// The desktop's side: permits and issues granted, visual requests answered
// by `verdict(request)` (a value, or a HostError thrown).
function desktopSide(verdict) {
  const requests = [];
  const request = async (key, body) => {
    requests.push({ key, ...body });
    if (key === 'tabraPermitRequest') return body.action === 'acquire' ? { permitId: 'permit-1' } : { released: true };
    if (key === 'tabraAgentRequest') return { scopeRef: body.scopeRef, opaqueHandle: 'handle-1' };
    return verdict(body);
  };
  return { requests, request };
}

const beginWord = (methods, host, requestId) => methods['tabra.begin']({
  source: WORD_SOURCE, requestId, kind: 'proofread', assignments: [], scopeRef: WORD_SOURCE.documentId, authorityFence: 'f',
}, host);

test('a Word task reads paragraphs, writes a DOCX in the source package, and carries the verifier verdict', async () => {
  let output = null;
  const desktop = desktopSide((body) => {
    if (body.action === 'probe') return { verifier: 'ostrel-docx-render-v1', status: 'ready' };
    output = Buffer.from(body.candidate, 'base64');
    assert.deepEqual(Buffer.from(body.source, 'base64'), WORD);
    return { verifier: 'ostrel-docx-render-v1', status: 'pass', pages: 1, sourcePages: 1,
      outputDigest: `sha256:${createHash('sha256').update(output).digest('hex')}` };
  });
  const methods = tabraMethods({ principal: 'u', desktopRequest: desktop.request });
  const host = nativeHost({ answer: '# 新标题\n\nthe body\n' });
  const task = await beginWord(methods, host, 'w1');
  assert.equal(await settled(methods, task.taskId), 'completed');
  assert.match(host.prompts[0], /# 旧标题\n\nteh body/);
  assert.match(host.prompts[0], /Word document/);
  // The job held a permit and had its effect issued for the document.
  const issue = desktop.requests.find((r) => r.key === 'tabraAgentRequest');
  assert.equal(issue.action, 'issue');
  assert.equal(issue.scopeRef, 'doc-2');
  assert.equal(issue.snapshotDigest, WORD_SOURCE.contentDigest);
  assert.equal(issue.effectId, task.jobId);

  const candidate = await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: WORD_SOURCE });
  const bytes = Buffer.from(candidate.bytes);
  assert.deepEqual(bytes, output, 'the verified bytes are the candidate');
  assert.deepEqual(docxParagraphs(bytes), [{ text: '新标题', heading: 1 }, { text: 'the body', heading: 0 }]);
  assert.equal(candidate.format, 'docx');
  assert.equal(candidate.visualReport.status, 'pass');
  assert.equal(candidate.visualReport.verifier, 'ostrel-docx-render-v1');
  assert.equal(candidate.visualReport.outputDigest, candidate.outputDigest);
  assert.equal(candidate.visualReport.sourceDigest, WORD_SOURCE.contentDigest);
  // The desktop's save checks read the job back: verified, with these digests.
  const job = await methods['tabra.read']({ jobId: task.jobId });
  assert.equal(job.phase, 'verified');
  assert.deepEqual(job.verified, { outputDigest: candidate.outputDigest });
  assert.deepEqual(job.review, { revision: 1, generation: 1, candidateDigest: candidate.planDigest });
  assert.equal(job.sourceStableId, 'doc-2');
  // A second finalize of the same review does not measure again.
  const visual = desktop.requests.filter((r) => r.key === 'tabraVisualRequest' && r.action === 'verify').length;
  await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: WORD_SOURCE });
  assert.equal(desktop.requests.filter((r) => r.key === 'tabraVisualRequest' && r.action === 'verify').length, visual);
});

test('a verdict that fails, is about other bytes, or never comes leaves the Word candidate unqualified', async () => {
  for (const [name, verdict, reason] of [
    ['fail', () => ({ verifier: 'ostrel-docx-render-v1', status: 'fail' }), undefined],
    ['other bytes', () => ({ verifier: 'ostrel-docx-render-v1', status: 'pass', outputDigest: `sha256:${'1'.repeat(64)}` }), undefined],
    ['no window', () => { throw new HostError('visual_verifier_unavailable'); }, 'visual_verifier_unavailable'],
    ['timeout', () => { throw new HostError('visual_verification_timeout'); }, 'visual_verification_timeout'],
  ]) {
    const desktop = desktopSide(verdict);
    const methods = tabraMethods({ principal: 'u', desktopRequest: desktop.request });
    const task = await beginWord(methods, nativeHost({ answer: 'text' }), `w-${name}`);
    assert.equal(await settled(methods, task.taskId), 'completed');
    const candidate = await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: WORD_SOURCE });
    assert.equal(candidate.visualReport.status, 'fail', name);
    assert.equal(candidate.visualReport.reason, reason, name);
    assert.equal((await methods['tabra.read']({ jobId: task.jobId })).phase, 'review', name);
  }
});

test('health is answered at once and follows the verifier\'s probes', async () => {
  let answer = () => { throw new HostError('visual_verifier_unavailable'); };
  const desktop = desktopSide((body) => answer(body));
  const methods = tabraMethods({ principal: 'u', desktopRequest: desktop.request });
  assert.deepEqual(await methods['tabra.health'](), { visualVerifier: 'unavailable' });
  // The first health call started a probe behind its answer.
  for (let i = 0; i < 50 && !desktop.requests.some((r) => r.action === 'probe'); i++) await new Promise((r) => setImmediate(r));
  assert.ok(desktop.requests.some((r) => r.action === 'probe'));
  answer = () => ({ verifier: 'ostrel-docx-render-v1', status: 'ready' });
  const task = await beginWord(methods, nativeHost({ answer: 'x' }), 'w-health');
  await settled(methods, task.taskId);
  await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: WORD_SOURCE });
  // A verification that came back shows the verifier is there.
  assert.deepEqual(await methods['tabra.health'](), { visualVerifier: 'ready' });
  assert.equal((await methods['tabra.inspect']({ source: WORD_SOURCE })).visualVerifier, 'ready');
});

test('an inspect right after start answers what the first probe found, and asks no more while it stands', async () => {
  for (const [name, answer, expected] of [
    ['ready', () => ({ verifier: 'ostrel-docx-render-v1', status: 'ready' }), 'ready'],
    ['no window', () => { throw new HostError('visual_verifier_unavailable'); }, 'unavailable'],
    ['another verifier', () => ({ verifier: 'other-v1', status: 'ready' }), 'unavailable'],
  ]) {
    const desktop = desktopSide(answer);
    const methods = tabraMethods({ principal: 'u', desktopRequest: desktop.request });
    assert.equal((await methods['tabra.inspect']({ source: WORD_SOURCE })).visualVerifier, expected, name);
    assert.equal((await methods['tabra.inspect']({ source: WORD_SOURCE })).visualVerifier, expected, name);
    assert.equal(desktop.requests.filter((r) => r.action === 'probe').length, 1, name);
    // Health still answers at once, from the same answer.
    assert.deepEqual(await methods['tabra.health'](), { visualVerifier: expected }, name);
  }
});

test('a probe that ran out of time is asked again after seconds, a missing window after half a minute', async (t) => {
  t.mock.timers.enable({ apis: ['Date'], now: 1_000_000 });
  for (const [name, first, soon] of [
    ['slow window', 'visual_verification_timeout', 'ready'],
    ['no window', 'visual_verifier_unavailable', 'unavailable'],
  ]) {
    let answer = () => { throw new HostError(first); };
    const desktop = desktopSide((body) => answer(body));
    const methods = tabraMethods({ principal: 'u', desktopRequest: desktop.request });
    assert.equal((await methods['tabra.inspect']({ source: WORD_SOURCE })).visualVerifier, 'unavailable', name);
    answer = () => ({ verifier: 'ostrel-docx-render-v1', status: 'ready' });
    t.mock.timers.tick(4_000);
    assert.equal((await methods['tabra.inspect']({ source: WORD_SOURCE })).visualVerifier, 'unavailable', name);
    t.mock.timers.tick(1_001);
    assert.equal((await methods['tabra.inspect']({ source: WORD_SOURCE })).visualVerifier, soon, name);
    t.mock.timers.tick(25_000);
    assert.equal((await methods['tabra.inspect']({ source: WORD_SOURCE })).visualVerifier, 'ready', name);
    assert.equal(desktop.requests.filter((r) => r.action === 'probe').length, 2, name);
  }
});

test('a skill\'s instructions reach the prompt; a missing or placeholder skill is named absent', async (t) => {
  const root = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'skills-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  mkdirSync(join(root, 'tabra-rewrite'));
  writeFileSync(join(root, 'tabra-rewrite', 'SKILL.md'), '# Rewrite\nKeep every heading.\n');
  mkdirSync(join(root, 'tabra-format'));
  writeFileSync(join(root, 'tabra-format', 'SKILL.md'), 'tabra-format/SKILL.md\n');
  const methods = tabraMethods({ principal: 'u', skillRoot: root });
  const cases = [['revision', true, /Keep every heading/], ['format', false, null], ['proofread', false, null]];
  for (const [kind, available, pattern] of cases) {
    const host = nativeHost({ answer: 'x' });
    const task = await methods['tabra.begin']({ source: SOURCE, requestId: `s-${kind}`, kind, assignments: [] }, host);
    await settled(methods, task.taskId);
    const started = (await methods['tabra.events']({ taskId: task.taskId, afterSequence: 0 })).events
      .find((e) => e.kind === 'job.started');
    assert.equal(started.payload.skillAvailable, available, kind);
    if (pattern) assert.match(host.prompts[0], pattern);
    else assert.doesNotMatch(host.prompts[0], /instructions of the/);
  }
  const { kinds } = await methods['tabra.templates']();
  assert.deepEqual(kinds.map((k) => [k.kind, k.skillAvailable]), [['format', false], ['revision', true], ['proofread', false]]);
});

test('the person\'s choice replaces or drops the result, and stale choices are refused', async () => {
  const methods = tabraMethods({ principal: 'u' });
  const task = await begin(methods, nativeHost({ answer: '# 新\n' }), 'c1');
  await settled(methods, task.taskId);
  const staged = await methods['tabra.stage']({ jobId: task.jobId, source: SOURCE });
  assert.deepEqual([staged.changes.removed, staged.changes.added], [1, 1]);
  const chosen = await methods['tabra.choose']({ jobId: task.jobId, revision: 1, choice: { text: '# 我的\n' } });
  assert.equal(chosen.revision, 2);
  await assert.rejects(methods['tabra.choose']({ jobId: task.jobId, revision: 1, choice: null }), { code: 'revision_conflict' });
  await assert.rejects(methods['tabra.choose']({ jobId: task.jobId, revision: 2, choice: 'text' }), { code: 'protocol_error' });
  const candidate = await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 2, source: SOURCE });
  assert.equal(Buffer.from(candidate.bytes).toString(), '# 我的\n');
  await methods['tabra.choose']({ jobId: task.jobId, revision: 2, choice: { accept: false } });
  await assert.rejects(methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 3, source: SOURCE }),
    { code: 'job_unavailable' });
});

test('a PDF source works on its extracted text and one without text is refused', async () => {
  const pdf = { ...SOURCE, documentId: 'doc-3', format: 'pdf', bytes: [...Buffer.from('%PDF-1.4')], text: 'Extracted words' };
  const desktop = desktopSide(() => ({ verifier: 'ostrel-docx-render-v1', status: 'pass' }));
  const methods = tabraMethods({ principal: 'u', desktopRequest: desktop.request });
  const host = nativeHost({ answer: 'Better words' });
  const task = await methods['tabra.begin']({ source: pdf, requestId: 'p1', kind: 'revision', assignments: [] }, host);
  assert.equal(await settled(methods, task.taskId), 'completed');
  assert.match(host.prompts[0], /Extracted words/);
  const candidate = await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: pdf });
  assert.equal(candidate.format, 'docx');
  assert.deepEqual(docxParagraphs(Buffer.from(candidate.bytes)), [{ text: 'Better words', heading: 0 }]);
  const verify = desktop.requests.find((r) => r.action === 'verify');
  assert.deepEqual(docxParagraphs(Buffer.from(verify.source, 'base64')), [{ text: 'Extracted words', heading: 0 }]);

  const bare = { ...pdf, text: undefined };
  const failed = await methods['tabra.begin']({ source: bare, requestId: 'p2', kind: 'revision', assignments: [] }, nativeHost());
  assert.equal(await settled(methods, failed.taskId), 'failed');
  const events = await methods['tabra.events']({ taskId: failed.taskId, afterSequence: 0 });
  assert.equal(events.events.at(-1).payload.code, 'source_text_unavailable');
  await assert.rejects(methods['tabra.begin']({ source: { ...SOURCE, format: 'odt' }, requestId: 'p3', kind: 'revision',
    assignments: [] }, nativeHost()), { code: 'job_unavailable', details: { reason: 'source_unavailable' } });
  // An answer with no paragraph makes no Word document.
  const empty = await methods['tabra.begin']({ source: pdf, requestId: 'p4', kind: 'revision', assignments: [] },
    nativeHost({ answer: '\n\n' }));
  assert.equal(await settled(methods, empty.taskId), 'completed');
  await assert.rejects(methods['tabra.finalize']({ jobId: empty.jobId, reviewRevision: 1, source: pdf }),
    { code: 'tabra_invalid_candidate' });
});

test('an answer past its byte bound ends the job and cancels the model', async () => {
  const methods = tabraMethods({ principal: 'u' });
  const host = nativeHost({ answer: 'y'.repeat(2_100_000) });
  const task = await begin(methods, host, 'big');
  assert.equal(await settled(methods, task.taskId), 'failed');
  const events = await methods['tabra.events']({ taskId: task.taskId, afterSequence: 0 });
  assert.equal(events.events.at(-1).payload.code, 'resource_limit');
  assert.equal(host.cancels.length, 1);
});

test('a saved template stands for its requests in a later task', async () => {
  const methods = tabraMethods({ principal: 'u' });
  const first = await begin(methods, nativeHost({ answer: 'x' }), 't1', ['只改标点']);
  await settled(methods, first.taskId);
  await methods['tabra.reviewTemplate']({ jobId: first.jobId, revision: 1, review: { name: '标点' } });
  const template = await methods['tabra.saveTemplate']({ jobId: first.jobId, revision: 1, source: SOURCE });
  assert.equal(template.name, '标点');
  assert.deepEqual(template.assignments, ['只改标点']);
  assert.deepEqual((await methods['tabra.templates']()).templates.map((t) => t.templateId), [template.templateId]);
  const host = nativeHost({ answer: 'y' });
  const second = await begin(methods, host, 't2', [{ templateId: template.templateId }, '再短一些']);
  await settled(methods, second.taskId);
  assert.match(host.prompts[0], /只改标点\n再短一些/);
  await assert.rejects(methods['tabra.saveTemplate']({ jobId: first.jobId, revision: 2, source: SOURCE }),
    { code: 'revision_conflict' });
});

test('a verification that gave no verdict is asked for again at the next finalize', async () => {
  let answer = () => { throw new HostError('visual_verification_timeout'); };
  const desktop = desktopSide((body) => answer(body));
  const methods = tabraMethods({ principal: 'u', desktopRequest: desktop.request });
  const task = await beginWord(methods, nativeHost({ answer: 'text' }), 'again');
  await settled(methods, task.taskId);
  const first = await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: WORD_SOURCE });
  assert.equal(first.visualReport.reason, 'visual_verification_timeout');
  answer = (body) => ({ verifier: 'ostrel-docx-render-v1', status: 'pass',
    outputDigest: `sha256:${createHash('sha256').update(Buffer.from(body.candidate, 'base64')).digest('hex')}` });
  const second = await methods['tabra.finalize']({ jobId: task.jobId, reviewRevision: 1, source: WORD_SOURCE });
  assert.equal(second.visualReport.status, 'pass');
});
