// The canvas and sheet file-editor providers through the runtime host, as
// the desktop's sessions, saves, creations and reconciliation drive them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { check, ready, startHost } from './host-driver.mjs';

const hash = (text) => 'sha256:' + createHash('sha256').update(text).digest('hex');
const EMPTY = hash('');
const KEY = 'a'.repeat(64);

async function open(host, nativeSessionId, editor, access = 'readWrite', stableId = randomUUID()) {
  return check(await host.request('file-editor.open', {
    nativeSessionId, access, contributionId: `ostrel.${editor}.file-editor`, modelId: 'model-1',
    nativeOwner: { recentId: 'vault-1', stableId }, resourceKey: hash(stableId),
  }));
}

function intentFor(opened, nativeSessionId, fields = {}) {
  return {
    candidateDigest: hash('{"nodes":[],"edges":[]}'), expectedHash: hash('before'), nativeSessionId,
    operationId: randomUUID(), registrationKey: opened.registrationKey, resourceScope: opened.scopeRef, ...fields,
  };
}

async function entered(host, nativeSessionId, intent) {
  const issued = check(await host.request('file-editor.issue', { nativeSessionId, intent }));
  assert.equal(issued.result?.kind, 'permit', JSON.stringify(issued));
  check(await host.request('file-editor.enter', { nativeSessionId, intent, permitId: issued.result.permitId }));
  return issued.result.permitId;
}

test('each editor is served from its bundle manifest; other contributions and bad opens are refused', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const nativeSessionId = randomUUID();
  for (const editor of ['canvas', 'sheet']) {
    const opened = (await open(host, nativeSessionId, editor)).result;
    assert.equal(opened.contributionId, `ostrel.${editor}.file-editor`);
    assert.equal(opened.editorId, editor);
    assert.match(opened.tupleDigest, /^sha256:[0-9a-f]{64}$/);
    assert.notEqual(opened.scopeRef, opened.registrationKey);
  }
  const cases = [
    [{ contributionId: 'ostrel.note.file-editor' }, 'contribution_unknown'],
    [{ access: 'write' }, 'input_invalid'],
    [{ modelId: 'm'.repeat(257) }, 'input_invalid'],
    [{ nativeOwner: { recentId: 'vault-1' } }, 'input_invalid'],
  ];
  for (const [change, code] of cases) {
    const reply = check(await host.request('file-editor.open', {
      nativeSessionId, access: 'read', contributionId: 'ostrel.canvas.file-editor', modelId: 'm',
      nativeOwner: { recentId: 'r', stableId: 's' }, resourceKey: hash('k'), ...change,
    }));
    assert.deepEqual(reply.error, { code }, JSON.stringify(change));
  }
});

test('a host whose bundle holds no editor manifests serves no file editor', async (t) => {
  const host = await startHost(t, { base: ['note', 'feed'] });
  await ready(host);
  const reply = await open(host, randomUUID(), 'canvas');
  assert.deepEqual(reply.error, { code: 'contribution_unknown' });
});

test('a commit: permits for writable scopes only, idempotent steps, one decision', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const nativeSessionId = randomUUID();
  const opened = (await open(host, nativeSessionId, 'sheet')).result;
  const viewer = (await open(host, nativeSessionId, 'sheet', 'read')).result;
  const intent = intentFor(opened, nativeSessionId);
  const denied = check(await host.request('file-editor.issue', {
    nativeSessionId, intent: { ...intent, resourceScope: viewer.scopeRef, registrationKey: viewer.registrationKey },
  }));
  assert.deepEqual(denied.error, { code: 'scope_read_only' });
  const stale = check(await host.request('file-editor.issue', {
    nativeSessionId, intent: { ...intent, registrationKey: randomUUID() } }));
  assert.deepEqual(stale.error, { code: 'registration_stale' });
  const issued = check(await host.request('file-editor.issue', { nativeSessionId, intent })).result;
  assert.equal(issued.kind, 'permit');
  assert.equal(check(await host.request('file-editor.issue', { nativeSessionId, intent })).result.permitId, issued.permitId);
  const written = { kind: 'written', afterHash: intent.candidateDigest, ownerReceipt: `knowledge-effect:${KEY}` };
  const early = check(await host.request('file-editor.settle', { nativeSessionId, intent, permitId: issued.permitId, outcome: written }));
  assert.deepEqual(early.error, { code: 'operation_not_entered' });
  check(await host.request('file-editor.enter', { nativeSessionId, intent, permitId: issued.permitId }));
  const listed = check(await host.request('file-editor.recoveryInventory', { nativeSessionId })).result;
  assert.deepEqual(listed.operations.map((op) => [op.phase, op.permitId]), [['entered', issued.permitId]]);
  assert.deepEqual(listed.operations[0].nativeOwner, { recentId: 'vault-1', stableId: listed.operations[0].nativeOwner.stableId });
  assert.equal(listed.grants.length, 2);
  for (let i = 0; i < 2; i += 1) {
    const settled = check(await host.request('file-editor.settle', { nativeSessionId, intent, permitId: issued.permitId, outcome: written }));
    assert.deepEqual(settled.result, { settled: true, outcome: written });
  }
  const conflicting = check(await host.request('file-editor.settle', {
    nativeSessionId, intent, permitId: issued.permitId, outcome: { kind: 'rejected', reason: 'x' },
  }));
  assert.deepEqual(conflicting.error, { code: 'settlement_conflict' });
  assert.deepEqual(check(await host.request('file-editor.recoveryInventory', { nativeSessionId })).result.operations, []);
  const journal = JSON.parse(readFileSync(join(host.root, 'file-editor-journal.json'), 'utf8'));
  assert.deepEqual(journal.operations[issued.permitId].settlement, written);
  // Closing ends the grant: its scope issues nothing more.
  assert.deepEqual(check(await host.request('file-editor.close', { nativeSessionId, scopeRef: opened.scopeRef })).result, { closed: true });
  assert.deepEqual(check(await host.request('file-editor.close', { nativeSessionId, scopeRef: opened.scopeRef })).result, { closed: false });
  const closed = check(await host.request('file-editor.issue', { nativeSessionId, intent: intentFor(opened, nativeSessionId) }));
  assert.deepEqual(closed.error, { code: 'scope_unknown' });
});

test('each provider refuses intents and settlements its commits never produce', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const nativeSessionId = randomUUID();
  const issues = [
    ['canvas', { candidateDigest: EMPTY }, 'canvas_candidate_empty'],
    ['sheet', { candidateDigest: EMPTY }, null],
    ['canvas', { candidateDigest: 'sha256:c' }, 'intent_invalid'],
    ['sheet', { expectedHash: 'sha256:' + 'A'.repeat(64) }, 'intent_invalid'],
  ];
  for (const [editor, fields, code] of issues) {
    const opened = (await open(host, nativeSessionId, editor)).result;
    const reply = check(await host.request('file-editor.issue', { nativeSessionId, intent: intentFor(opened, nativeSessionId, fields) }));
    if (code) assert.deepEqual(reply.error, { code }, `${editor} ${JSON.stringify(fields)}`);
    else assert.equal(reply.result.kind, 'permit');
  }
  const settlements = [
    ['canvas', {}, { afterHash: hash('other') }, 'settlement_invalid'],
    ['sheet', {}, { ownerReceipt: 'knowledge-effect:short' }, 'settlement_invalid'],
    ['sheet', {}, { ownerReceipt: `knowledge-create:${KEY}` }, 'settlement_invalid'],
    ['canvas', { expectedHash: EMPTY }, { ownerReceipt: `knowledge-create:${KEY}` }, null],
    ['sheet', {}, {}, null],
  ];
  for (const [editor, fields, change, code] of settlements) {
    const opened = (await open(host, nativeSessionId, editor)).result;
    const intent = intentFor(opened, nativeSessionId, fields);
    const permitId = await entered(host, nativeSessionId, intent);
    const outcome = { kind: 'written', afterHash: intent.candidateDigest, ownerReceipt: `knowledge-effect:${KEY}`, ...change };
    const reply = check(await host.request('file-editor.settle', { nativeSessionId, intent, permitId, outcome }));
    if (code) {
      assert.deepEqual(reply.error, { code }, `${editor} ${JSON.stringify(change)}`);
      // A refused settlement leaves the operation for a sound one.
      const rejected = check(await host.request('file-editor.settle', {
        nativeSessionId, intent, permitId, outcome: { kind: 'rejected', reason: 'cas-conflict' } }));
      assert.equal(rejected.result.settled, true);
    } else {
      assert.deepEqual(reply.result.outcome, outcome);
    }
  }
});

test('a host started again keeps the journal: the next native session recovers and closes what is left', async (t) => {
  const first = await startHost(t);
  await ready(first);
  const before = randomUUID();
  const canvas = (await open(first, before, 'canvas')).result;
  const sheet = (await open(first, before, 'sheet')).result;
  const written = intentFor(canvas, before);
  const writtenPermit = await entered(first, before, written);
  const abandoned = intentFor(sheet, before, { candidateDigest: hash('sheet') });
  const abandonedIssue = check(await first.request('file-editor.issue', { nativeSessionId: before, intent: abandoned })).result;
  first.child.kill('SIGKILL');
  await first.exited;

  const host = await startHost(t, { dataDir: first.root });
  await ready(host);
  const after = randomUUID();
  const listed = check(await host.request('file-editor.recoveryInventory', { nativeSessionId: after })).result;
  assert.deepEqual(listed.operations.map((op) => op.phase).sort(), ['entered', 'issued']);
  assert.deepEqual(listed.grants.map((g) => g.scopeRef).sort(), [canvas.scopeRef, sheet.scopeRef].sort());
  // Settling an earlier session's entry directly is refused; recovering it is not.
  const outcome = { kind: 'written', afterHash: written.candidateDigest, ownerReceipt: `knowledge-effect:${KEY}` };
  const direct = check(await host.request('file-editor.settle', { nativeSessionId: after, intent: written, permitId: writtenPermit, outcome }));
  assert.deepEqual(direct.error, { code: 'session_mismatch' });
  const recovered = check(await host.request('file-editor.recover', {
    nativeSessionId: after,
    closedScopes: [canvas.scopeRef, sheet.scopeRef, 'never-granted'],
    settlements: [
      { intent: written, permitId: writtenPermit, outcome },
      { intent: abandoned, permitId: abandonedIssue.permitId, outcome: { kind: 'rejected', reason: 'native-abandoned-before-enter' } },
      { intent: abandoned, permitId: randomUUID(), outcome: { kind: 'rejected', reason: 'x' } },
      { intent: written, permitId: writtenPermit, outcome: { kind: 'unknown', reason: 'x' } },
    ],
  })).result;
  assert.equal(recovered.closed, 2);
  assert.equal(recovered.settled, 2);
  assert.deepEqual(recovered.refused.map((r) => r.code), ['permit_unknown', 'input_invalid']);
  const empty = check(await host.request('file-editor.recoveryInventory', { nativeSessionId: after })).result;
  assert.deepEqual(empty, { operations: [], grants: [] });
});
