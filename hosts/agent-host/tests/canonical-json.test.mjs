// The hosts' canonical writer against the golden texts the native writer is
// held to as well (platform/core/tests/json_test.cpp reads the same file).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { canonicalJson, compareUtf8 } from '../canonical-json.mjs';

const golden = JSON.parse(
  readFileSync(new URL('../../shared/tests/canonical-json-golden.json', import.meta.url), 'utf8'));

test('the canonical text of each golden value is the pinned one', () => {
  for (const c of golden.cases) assert.equal(canonicalJson(c.value), c.canonical, c.why);
});

test('keys sort as their UTF-8 bytes do, and undefined is left out as JSON.stringify does', () => {
  const keys = ['\u{1F600}', '\uFB00', 'a', '\uD7FF', '\u{10000}'];
  const bytes = [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  assert.deepEqual([...keys].sort(compareUtf8), bytes);
  assert.equal(canonicalJson({ b: undefined, a: [undefined, 1] }), '{"a":[null,1]}');
  assert.equal(canonicalJson({ b: undefined, a: [undefined, 1] }),
    JSON.stringify({ a: [undefined, 1] }));
});
