// The EdgeOne Pages connector's owner in the runtime host started from the
// build's runtime folder: a staged credential committed once, the state the
// agent host and the desktop's runner each see, a binding that moves the
// lineage, revision and shape checks, and the state kept over a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { check, ready, startHost } from './host-driver.mjs';

const PAGES = 'ostrel.edgeone.connector.pages';
const REF = '0d6f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b';
const STAGE = '1d6f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b';
const runtime = process.env.OSTREL_RUNTIME_DIR;

const owner = (operation, input) => ({
  principalId: 'agent-host:test', hostGeneration: '1', workerDigest: 'sha256:' + '0'.repeat(64),
  request: { operation, input: { connectorId: PAGES, ...input } },
});

async function connector(host, operation, input = {}) {
  const reply = await host.request('agent-owner.connector', owner(operation, input));
  return reply.error ? { error: reply.error.code } : reply.result;
}

test('a connector is committed, bound and deleted; its lineage moves with each change and its state outlives the host',
  async (t) => {
    const dataDir = mkdtempSync(join(tmpdir(), 'vesko-connector-'));
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const host = await startHost(t, { dataDir, roots: [['edgeone', join(runtime, 'edgeone')]] });
    await ready(host);
    const listed = check(await host.request('snapshot')).result.applications;
    assert.ok(listed.some((a) => a.contributionId === PAGES));

    assert.deepEqual(await connector(host, 'configuration'),
      { connectorId: PAGES, revision: '0', connected: false, settings: null, lineage: null, target: null });
    assert.deepEqual(await connector(host, 'session', { requireConnected: true }), { error: 'not_connected' });
    const commit = { expectedRevision: '0', settings: { region: 'china' }, credentialRef: REF, stageId: STAGE };
    const committed = await connector(host, 'commit', commit);
    assert.equal(committed.revision, '1');
    assert.equal(committed.connected, true);
    assert.equal(committed.target, null);
    // The agent host never sees the credential's handle; the runner does.
    assert.equal(JSON.stringify(committed).includes(REF), false);
    const session = await connector(host, 'session', { requireConnected: true, revision: '1' });
    assert.equal(session.credentialRef, REF);
    assert.deepEqual(session.lineage, committed.lineage);
    // The same stage again answers the same; a lookup finds it.
    assert.deepEqual(await connector(host, 'commit', commit), committed);
    assert.deepEqual(await connector(host, 'lookup', { stageId: STAGE, credentialRef: REF }),
      { committed: true, configuration: committed });
    assert.deepEqual(await connector(host, 'lookup', { stageId: REF, credentialRef: REF }),
      { committed: false, configuration: null });

    const project = { projectId: 'p-1', projectName: 'Docs', projectArea: 'overseas', environment: 'Production',
      contentScope: 'dedicated-docs' };
    const refusals = [
      ['bind', { revision: '0', ...project }, 'revision_conflict'],
      ['bind', { revision: '1', ...project, environment: 'Staging' }, 'protocol_error'],
      ['bind', { revision: '1', ...project, projectName: '' }, 'protocol_error'],
      ['commit', { ...commit, stageId: REF }, 'revision_conflict'],
      ['commit', { ...commit, expectedRevision: '1', stageId: REF, settings: { region: 'mars' } }, 'protocol_error'],
      ['commit', { ...commit, expectedRevision: '1', stageId: REF, settings: { region: 'global', extra: 1 } },
        'protocol_error'],
      // The key itself is never taken for its handle.
      ['commit', { ...commit, expectedRevision: '1', stageId: REF, credentialRef: 'key-itself' }, 'protocol_error'],
      ['bind', { revision: '1', ...project, contentScope: 'everything' }, 'protocol_error'],
      ['session', { revision: '7' }, 'revision_conflict'],
      ['delete', { revision: '5' }, 'revision_conflict'],
      ['frobnicate', {}, 'protocol_error'],
    ];
    for (const [operation, input, code] of refusals) {
      assert.deepEqual(await connector(host, operation, input), { error: code }, `${operation} ${JSON.stringify(input)}`);
    }
    for (const connectorId of ['other', 'user.mcp.0123456789abcdef.connector']) {
      const other = await host.request('agent-owner.connector',
        { ...owner('configuration', {}), request: { operation: 'configuration', input: { connectorId } } });
      assert.deepEqual(other.error, { code: 'not_found' });
    }
    // Refused requests changed nothing.
    assert.deepEqual(await connector(host, 'configuration'), committed);

    const bound = await connector(host, 'bind', { revision: '1', ...project });
    assert.equal(bound.revision, '2');
    assert.deepEqual(bound.target, { region: 'china', ...project });
    assert.equal(bound.lineage.generation, committed.lineage.generation);
    assert.notEqual(bound.lineage.fenceToken, committed.lineage.fenceToken);
    // A fence moves the token of the lineage it names, and only of that one;
    // the revision and the project stay.
    assert.deepEqual(await connector(host, 'fence', { lineage: committed.lineage }), { fenced: false, connectorId: PAGES });
    assert.deepEqual(await connector(host, 'configuration'), bound);
    for (const lineage of [undefined, { generation: '1', fenceToken: 'x' }, { ...bound.lineage, extra: 1 }]) {
      assert.deepEqual(await connector(host, 'fence', { lineage }), { error: 'protocol_error' });
    }
    assert.deepEqual(await connector(host, 'fence', { lineage: bound.lineage }), { fenced: true, connectorId: PAGES });
    const fenced = await connector(host, 'configuration');
    assert.equal(fenced.lineage.generation, bound.lineage.generation);
    assert.notEqual(fenced.lineage.fenceToken, bound.lineage.fenceToken);
    assert.deepEqual({ ...fenced, lineage: null }, { ...bound, lineage: null });
    // Kept even when the host is killed.
    host.child.kill('SIGKILL');
    await host.exited;

    const again = await startHost(t, { dataDir });
    await ready(again);
    assert.deepEqual(await connector(again, 'configuration'), fenced);
    // A new credential starts a new lineage without a project.
    const renewed = await connector(again, 'commit',
      { ...commit, expectedRevision: '2', stageId: REF, credentialRef: STAGE });
    assert.equal(renewed.lineage.generation, bound.lineage.generation + 1);
    assert.equal(renewed.target, null);
    assert.deepEqual(await connector(again, 'delete', { revision: '3' }), { deleted: true, connectorId: PAGES });
    assert.deepEqual(await connector(again, 'delete', { revision: '0' }), { deleted: false, connectorId: PAGES });
    assert.equal((await connector(again, 'configuration')).connected, false);
  });
