import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { validate } from './schema-check.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const schema = JSON.parse(readFileSync(join(here, '..', 'vesko-desktop-v1.schema.json'), 'utf8'));
const base = { protocol: 'vesko-desktop/v1', hostEpoch: 'e' };

test('the schema refuses frames the desktop would refuse', () => {
  const refused = [
    { ...base, kind: 'response' },
    { ...base, kind: 'response', correlationId: 'c', error: { code: 7 } },
    { ...base, kind: 'response', correlationId: 'c', error: { code: 'x' }, result: 1 },
    { ...base, kind: 'cancelled', correlationId: 'c' },
    { ...base, kind: 'cancelled', correlationId: 'c', observed: 'yes' },
    { ...base, kind: 'gossip', correlationId: 'c' },
    { ...base, protocol: 'vesko-desktop/v2', kind: 'cancel', correlationId: 'c' },
    { ...base, kind: 'cancel', correlationId: 'c', extra: 1 },
    { ...base, kind: 'request', correlationId: 'c', idempotencyKey: 'k', deadlineAt: 1, method: 'm' },
  ];
  for (const frame of refused) assert.notDeepEqual(validate(schema, frame), [], JSON.stringify(frame));
  const accepted = [
    { ...base, kind: 'response', correlationId: 'c', result: null },
    { ...base, kind: 'response', correlationId: 'c', error: { code: 'scope_denied' } },
    { ...base, kind: 'cancelled', correlationId: 'c', observed: true },
    { ...base, kind: 'request', correlationId: 'c', idempotencyKey: 'k', deadlineAt: 1, method: 'm', input: {} },
  ];
  for (const frame of accepted) assert.deepEqual(validate(schema, frame), [], JSON.stringify(frame));
});
