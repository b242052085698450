// The agent's pure logic: a byte-stable bootstrap, valid error objects, and a
// "model.open" payload whose digests match what it carries.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  bootstrapPayload, chunkText, errorObject, modelOpenPayload, sha256Hex, sortedJson,
} from '../worker.mjs';

test('the bootstrap is the same bytes every time and registers only allowed statements', () => {
  const first = sortedJson(bootstrapPayload());
  assert.equal(sortedJson(bootstrapPayload()), first);
  const payload = bootstrapPayload();
  assert.ok(payload.schema.length > 0);
  for (const entry of payload.schema) assert.match(entry, /^CREATE TABLE /);
  const ids = new Set();
  for (const { id, sql, kind } of payload.statements) {
    assert.ok(!ids.has(id), id);
    ids.add(id);
    assert.match(sql, kind === 'query' ? /^SELECT / : /^(INSERT|UPDATE|DELETE) /);
    assert.ok(!sql.includes(';'), id);
  }
});

test('error objects carry exactly the four members and a known code', () => {
  const error = errorObject('not_found');
  assert.deepEqual(Object.keys(error).sort(), ['code', 'details', 'message', 'retryable']);
  assert.equal(errorObject('teapot').code, 'internal_error');
});

test('a model.open payload names its empty catalog and digests itself', () => {
  const payload = modelOpenPayload({
    runId: '5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01',
    binding: { kind: 'service' },
    history: [{ role: 'user', text: 'hi' }, { role: 'assistant', text: '' }, { role: 'user', text: 'again' }],
    now: 1000,
  });
  assert.equal(payload.toolCatalogRevision, sha256Hex('[]'));
  assert.equal(payload.deadline, 601_000);
  assert.deepEqual(payload.messages.map((m) => m.parts[0].text), ['hi', 'again']);
  const { payloadDigest, ...rest } = payload;
  assert.equal(payloadDigest, sha256Hex(sortedJson(rest)));
  assert.equal(chunkText({ choices: [{ delta: { content: 'a' } }, { delta: { content: 'b' } }] }), 'ab');
  assert.equal(chunkText({ choices: [] }), '');
});
