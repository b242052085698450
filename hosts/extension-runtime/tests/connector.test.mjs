// The EdgeOne Pages connector's state as the runtime host keeps it: a
// committed key's reference, the region and the bound project, each change
// with a new revision and lineage, kept across runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, ready, startHost } from './host-driver.mjs';

const PAGES = 'ostrel.edgeone.connector.pages';
const REF = '5f2a7c1e-3b4d-4e6f-8a9b-0c1d2e3f4a5b';
const OTHER_REF = '6f2a7c1e-3b4d-4e6f-9a9b-0c1d2e3f4a5b';
const runtime = process.env.OSTREL_RUNTIME_DIR;

const owner = async (host, operation, input) => check(await host.request('agent-owner.connector', {
  request: { operation, input: { connectorId: PAGES, ...input } },
  principalId: 'p', hostGeneration: 'g', workerDigest: 'w',
}));

test('a committed key, its region and the bound project make the state a connector run checks', async (t) => {
  const dataDir = mkdtempSync(join(tmpdir(), 'vesko-connector-'));
  t.after(() => rmSync(dataDir, { recursive: true, force: true }));
  let host = await startHost(t, { dataDir, roots: [['edgeone', join(runtime, 'edgeone')]] });
  await ready(host);
  const listed = check(await host.request('snapshot')).result.applications;
  assert.ok(listed.some((a) => a.contributionId === PAGES));

  assert.deepEqual((await owner(host, 'configuration', {})).error, { code: 'not_found' });
  assert.deepEqual((await owner(host, 'session', { requireConnected: true, revision: '0' })).error,
    { code: 'connector_unconfigured' });
  const configured = (await owner(host, 'configure',
    { expectedRevision: '0', settings: { region: 'global' }, credentialRef: REF })).result;
  assert.deepEqual(configured, { connectorId: PAGES, revision: '1', settings: { region: 'global' }, target: null });
  // A second commit from the same starting revision is refused.
  assert.deepEqual((await owner(host, 'configure',
    { expectedRevision: '0', settings: { region: 'china' }, credentialRef: OTHER_REF })).error,
  { code: 'revision_conflict' });
  const first = (await owner(host, 'session', { requireConnected: false, revision: '1' })).result;
  assert.equal(first.credentialRef, REF);

  assert.deepEqual((await owner(host, 'bind', { revision: '0', projectId: 'docs', environment: 'Preview',
    contentScope: 'dedicated-docs' })).error, { code: 'revision_conflict' });
  const bound = (await owner(host, 'bind', { revision: '1', projectId: 'docs', environment: 'Preview',
    contentScope: 'dedicated-docs' })).result;
  assert.equal(bound.revision, '2');
  assert.equal(bound.target.contentScope, 'dedicated-docs');
  const second = (await owner(host, 'session', { requireConnected: true, revision: '2' })).result;
  assert.notDeepEqual(second.lineage, first.lineage);
  assert.ok(second.lineage.generation > first.lineage.generation);

  // Kept across runs; a new region forgets the project of the old one.
  host.child.kill('SIGKILL');
  await host.exited;
  host = await startHost(t, { dataDir, roots: [['edgeone', join(runtime, 'edgeone')]] });
  await ready(host);
  const again = (await owner(host, 'session', { requireConnected: true, revision: '2' })).result;
  assert.deepEqual(again, second);
  const moved = (await owner(host, 'configure',
    { expectedRevision: '2', settings: { region: 'china' }, credentialRef: OTHER_REF })).result;
  assert.deepEqual([moved.revision, moved.target], ['3', null]);
  const third = (await owner(host, 'session', { requireConnected: true, revision: '3' })).result;
  assert.ok(third.lineage.generation > second.lineage.generation);

  assert.deepEqual((await owner(host, 'delete', { revision: '2' })).error, { code: 'revision_conflict' });
  assert.deepEqual((await owner(host, 'delete', { revision: '3' })).result, { connectorId: PAGES, deleted: true });
  assert.deepEqual((await owner(host, 'configuration', {})).error, { code: 'not_found' });
});

test('requests off the connector\'s shape are refused and change nothing', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const cases = [
    ['configure', { expectedRevision: '0', settings: { region: 'mars' }, credentialRef: REF }, 'protocol_error'],
    ['configure', { expectedRevision: '0', settings: { region: 'global' }, credentialRef: 'key-itself' }, 'protocol_error'],
    ['configure', { expectedRevision: '0', settings: { region: 'global', extra: 1 }, credentialRef: REF }, 'protocol_error'],
    ['unknown', {}, 'protocol_error'],
  ];
  for (const [operation, input, code] of cases) {
    assert.deepEqual((await owner(host, operation, input)).error, { code }, JSON.stringify(input));
  }
  const foreign = check(await host.request('agent-owner.connector',
    { request: { operation: 'configuration', input: { connectorId: 'user.mcp.0123456789abcdef.connector' } } }));
  assert.deepEqual(foreign.error, { code: 'not_found' });
  assert.deepEqual((await owner(host, 'configuration', {})).error, { code: 'not_found' });
});
