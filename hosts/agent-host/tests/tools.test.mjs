// The pure parts of the tools: the search query as the service takes it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { searchQuery } from '../tools.mjs';

test('a search query is its words joined by one space, cut on a character boundary', () => {
  assert.equal(searchQuery('  harbour \n opening\thours  '), 'harbour opening hours');
  assert.equal(searchQuery(' \t\n'), '');
  const long = searchQuery('港'.repeat(2000));
  assert.ok(Buffer.byteLength(long) <= 4096);
  assert.equal(long, '港'.repeat(1365));
  assert.equal(searchQuery(`${'a'.repeat(4095)} b`), 'a'.repeat(4095));
});
