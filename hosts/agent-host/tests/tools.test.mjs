// The pure parts of the tools: the search query as the service takes it,
// and the protected names of a path.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { pathMarks } from '../protected-paths.mjs';
import { searchQuery } from '../tools.mjs';

test('a search query is its words joined by one space, cut on a character boundary', () => {
  assert.equal(searchQuery('  harbour \n opening\thours  '), 'harbour opening hours');
  assert.equal(searchQuery(' \t\n'), '');
  const long = searchQuery('港'.repeat(2000));
  assert.ok(Buffer.byteLength(long) <= 4096);
  assert.equal(long, '港'.repeat(1365));
  assert.equal(searchQuery(`${'a'.repeat(4095)} b`), 'a'.repeat(4095));
});

// The host applies the protected names as both programs do: the table of
// platform/core/tests/protected_names_test.cpp, read from there.
test('a path is refused, a credential or app-private as the programs mark it', () => {
  const table = readFileSync(new URL('../../../platform/core/tests/protected_names_test.cpp', import.meta.url), 'utf8');
  const cases = [...table.matchAll(/\{"([^"]+)", (true|false), (true|false), (true|false)\}/g)];
  assert.ok(cases.length >= 20, `${cases.length} cases read`);
  for (const [, path, refused, credential, appPrivate] of cases) {
    assert.deepEqual(pathMarks(path), { refused: refused === 'true', credential: credential === 'true',
      appPrivate: appPrivate === 'true' }, path);
  }
});
