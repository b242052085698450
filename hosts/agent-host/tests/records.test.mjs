// The hosts' record tables: one table checks, reads and builds a record.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildRecord, isRecord, readRecord, recordTable, required } from '../records.mjs';

const ENTRY = recordTable([
  { name: 'id', kind: 'string', required: true },
  { name: 'count', kind: 'integer', default: 0 },
  { name: 'size', kind: 'number' },
  { name: 'open', kind: 'boolean' },
  { name: 'meta', kind: 'object' },
  { name: 'items', kind: 'array' },
  'extra',
]);

test('a record is checked field by field against its kinds', () => {
  const cases = [
    [{ id: 'a' }, true, 'only the required field'],
    [{ id: 'a', count: 2, size: 1.5, open: false, meta: {}, items: [], extra: null }, true, 'every field'],
    [{ id: 'a', count: undefined }, true, 'undefined is absent'],
    [{ id: 'a', unknown: 1 }, true, 'fields the table does not name are left alone'],
    [{}, false, 'the required field missing'],
    [{ id: 1 }, false, 'a number for a text'],
    [{ id: 'a', count: 1.5 }, false, 'a fraction for an integer'],
    [{ id: 'a', count: 2 ** 53 }, false, 'an integer beyond the safe range'],
    [{ id: 'a', size: Number.NaN }, false, 'NaN for a number'],
    [{ id: 'a', open: 'yes' }, false, 'a text for a boolean'],
    [{ id: 'a', meta: [] }, false, 'an array for an object'],
    [{ id: 'a', meta: null }, false, 'null for an object'],
    [{ id: 'a', items: {} }, false, 'an object for an array'],
    [null, false, 'null'],
    [['a'], false, 'an array'],
    ['a', false, 'a text'],
  ];
  for (const [value, expected, why] of cases) assert.equal(isRecord(ENTRY, value), expected, why);
});

test('a read keeps the declared fields in declared order, with defaults', () => {
  const read = readRecord(ENTRY, { extra: 'x', unknown: 1, id: 'a', size: undefined });
  assert.deepEqual(read, { id: 'a', count: 0, extra: 'x' });
  assert.deepEqual(Object.keys(read), ['id', 'count', 'extra']);
  assert.equal(readRecord(ENTRY, { id: 2 }), null);
});

test('a build gives the text JSON.stringify gives of the fields in order, and names a wrong field', () => {
  const jobs = recordTable(['jobId', 'state', 'code']);
  const job = { code: null, state: 'done', jobId: 'j', abort: () => {}, stream: undefined };
  assert.equal(JSON.stringify(buildRecord(jobs, job)), '{"jobId":"j","state":"done","code":null}');
  assert.throws(() => buildRecord(ENTRY, { count: 1 }), /record field id/);
  assert.throws(() => buildRecord(ENTRY, { id: 'a', open: 1 }), /record field open/);
});

test('a table refuses a field it could not keep', () => {
  assert.throws(() => recordTable(['a', 'a']), TypeError);
  assert.throws(() => recordTable([{ name: '' }]), TypeError);
  assert.throws(() => recordTable([{ name: 'a', kind: 'date' }]), TypeError);
  assert.throws(() => recordTable([{ name: 'a', required: true, default: 'x' }]), TypeError);
  assert.throws(() => recordTable([{ name: 'a', default: {} }]), TypeError);
  assert.ok(Object.isFrozen(ENTRY) && Object.isFrozen(ENTRY[0]));
});

test('required fields of one kind sit in a table beside others', () => {
  const grant = recordTable([...required('string', 'fence', 'permitId'), ...required('array', 'roots'), 'note']);
  assert.deepEqual(grant.map((f) => [f.name, f.kind, f.required]),
    [['fence', 'string', true], ['permitId', 'string', true], ['roots', 'array', true], ['note', 'any', false]]);
  assert.equal(isRecord(grant, { fence: 'f', permitId: 'p', roots: [] }), true);
  assert.equal(isRecord(grant, { fence: 'f', roots: [] }), false);
  assert.equal(isRecord(grant, { fence: 'f', permitId: 'p', roots: 'r' }), false);
});

test('the records a host sends and reads keep their form', async () => {
  const { ownerRequestRecord } = await import('../protocol.mjs');
  const { sourceOf } = await import('../task-sources.mjs');
  const publication = { surface: 'reader', rootRef: 'r', objectRef: 'o', kind: 'document', title: '稿', paneRef: 'p' };
  const source = { publication, activation: 'a-1', candidate: { handleRef: 'h' } };
  // The bytes the owner request had when it was written out field by field.
  const sent = [
    [undefined, '{"operation":"metadata","publication":{"surface":"reader","rootRef":"r","objectRef":"o",'
      + '"kind":"document","title":"稿","paneRef":"p"},"activation":"a-1"}'],
    [null, '{"operation":"metadata","publication":{"surface":"reader","rootRef":"r","objectRef":"o",'
      + '"kind":"document","title":"稿","paneRef":"p"},"activation":"a-1","object":null}'],
    [{ id: 'x' }, '{"operation":"metadata","publication":{"surface":"reader","rootRef":"r","objectRef":"o",'
      + '"kind":"document","title":"稿","paneRef":"p"},"activation":"a-1","object":{"id":"x"}}'],
  ];
  for (const [object, text] of sent) assert.equal(JSON.stringify(ownerRequestRecord('metadata', source, object)), text);

  const task = { documentId: 'd', revisionHint: 'h', contentDigest: 'sha256:c', bytes: [1], format: 'md' };
  assert.equal(sourceOf({ source: task }), task);
  for (const source of [undefined, null, 'd', [task], { ...task, bytes: 'AQ==' }, { ...task, revisionHint: 1 },
    { ...task, contentDigest: undefined }]) {
    assert.throws(() => sourceOf({ source }), (error) => error.code === 'protocol_error', JSON.stringify(source));
  }
});
