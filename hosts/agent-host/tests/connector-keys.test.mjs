// A key leaves the keychain once nothing holds it any more, neither a
// connector's owner nor a model or search configuration: through the real
// agent host and native host under a private keyring, with the desktop and
// the connector's owner scripted.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { AgentHost, COMMAND, hasKeyring, storeSecret, tempDir } from './host-driver.mjs';

const skip = hasKeyring ? false : 'needs with_keyring.sh and OSTREL_RUNTIME_DIR';
const PAGES = 'ostrel.edgeone.connector.pages';
const WAIT_MS = 90_000;
const keyring = {
  DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR,
};

const held = (handle) => spawnSync('/usr/bin/secret-tool',
  ['lookup', 'service', 'com.ostrel.runvale.credentials.v1', 'account', handle]).status === 0;

// The publishing connector's owner as the extension runtime keeps it; it can
// be made unreachable.
function owner() {
  const state = { entry: null, revision: 0, reachable: true };
  state.answer = (key, request) => {
    if (key !== 'veskoRequest' || request.operation !== 'connector') return { ok: false, reason: 'source_unavailable' };
    if (!state.reachable) return { ok: false, reason: 'owner_unavailable' };
    const { operation, input } = request.payload.request;
    if (operation === 'commit') {
      if (input.expectedRevision !== String(state.revision)) return { ok: false, reason: 'source_unavailable' };
      state.revision += 1;
      state.entry = { stageId: input.stageId, credentialRef: input.credentialRef };
      return { ok: true, value: { connectorId: PAGES, revision: String(state.revision), connected: true } };
    }
    if (operation === 'lookup') {
      const committed = Boolean(state.entry && state.entry.stageId === input.stageId &&
        state.entry.credentialRef === input.credentialRef);
      return { ok: true, value: { committed, configuration: null } };
    }
    if (operation === 'delete') {
      if (input.revision !== String(state.revision)) return { ok: false, reason: 'source_unavailable' };
      const deleted = state.entry !== null;
      state.entry = null;
      return { ok: true, value: { deleted, connectorId: PAGES } };
    }
    return { ok: false, reason: 'source_unavailable' };
  };
  return state;
}

function started(t, dataDir, state) {
  const host = new AgentHost({ dataDir, env: keyring, answer: state.answer });
  t.after(() => host.child.kill('SIGKILL'));
  return host;
}

const commit = (host, credentialRef, stageId, expectedRevision) => host.call('commitStagedCredential', {
  receipt: { credentialRef, stageId },
  input: { kind: 'connector', target: { connectorId: PAGES, expectedRevision, settings: { region: 'global' } } },
});

async function until(check, what) {
  const end = Date.now() + WAIT_MS;
  while (!check()) {
    if (Date.now() > end) throw new Error(`no ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('a replaced or removed connector key is deleted, a refused removal keeps it', { skip }, async (t) => {
  const state = owner();
  const host = started(t, tempDir(t, 'agent-keys-'), state);
  const [first, second, lost] = ['8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e61', '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e62',
    '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e63'];
  for (const handle of [first, second, lost]) storeSecret(handle, `key-of-${handle}`);

  assert.equal((await commit(host, first, '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e71', '0')).committed, true);
  assert.equal(held(first), true);
  // A commit the owner refused leaves a key no connector holds.
  assert.equal(await host.failure('commitStagedCredential', {
    receipt: { credentialRef: lost, stageId: '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e73' },
    input: { kind: 'connector', target: { connectorId: PAGES, expectedRevision: '7', settings: { region: 'global' } } },
  }), 'provider_unavailable');
  // The next key takes the first one's place; the refused one goes too.
  assert.equal((await commit(host, second, '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e72', '1')).committed, true);
  assert.deepEqual([held(first), held(second), held(lost)], [false, true, false]);

  // A refused removal, or an owner that cannot say, keeps the key.
  assert.equal(await host.failure('deleteConnectorConfiguration', { connectorId: PAGES, revision: '1' }),
    'provider_unavailable');
  assert.equal(held(second), true);
  assert.deepEqual(await host.call('deleteConnectorConfiguration', { connectorId: PAGES, revision: '2' }),
    { deleted: true, connectorId: PAGES });
  assert.equal(held(second), false);
  await host.close();
});

test('a key whose connector went while no sweep could ask is deleted at the next start', { skip }, async (t) => {
  const state = owner();
  const data = tempDir(t, 'agent-keys-');
  let host = started(t, data, state);
  const handle = '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e64';
  storeSecret(handle, 'key-of-a-connector-removed-elsewhere');
  assert.equal((await commit(host, handle, '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e74', '0')).committed, true);
  await host.close();

  // Removed behind this host's back, and its owner out of reach at first.
  state.entry = null;
  state.reachable = false;
  host = started(t, data, state);
  await host.call('listModelServiceConfigurations', {});
  await until(() => host.hostRequests.some((r) => r.request.payload?.request.operation === 'lookup'), 'lookup at start');
  // A commit waits for the sweep under way; the owner refuses it too.
  const other = '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e65';
  storeSecret(other, 'key-of-a-commit-never-made');
  assert.equal(await host.failure('commitStagedCredential', {
    receipt: { credentialRef: other, stageId: '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e75' },
    input: { kind: 'connector', target: { connectorId: PAGES, expectedRevision: '1', settings: { region: 'global' } } },
  }), 'provider_unavailable');
  assert.deepEqual([held(handle), held(other)], [true, true]);
  await host.close();

  state.reachable = true;
  host = started(t, data, state);
  await host.call('listModelServiceConfigurations', {});
  await until(() => !held(handle) && !held(other), 'deletion of the keys');
  await host.close();
});

test('a model or search key leaves the keychain with the last configuration that used it', { skip }, async (t) => {
  const host = started(t, tempDir(t, 'agent-keys-'), owner());
  const [shared, search, next] = ['8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e81', '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e82',
    '8c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e83'];
  for (const handle of [shared, search, next]) storeSecret(handle, `key-of-${handle}`);
  const services = ['9c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e91', '9c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e92'];
  for (const [n, serviceConfigId] of services.entries()) {
    await host.call('commitStagedCredential', { receipt: { credentialRef: shared },
      input: { kind: 'service', target: { kind: 'create', modelServiceId: n ? 'deepseek' : 'openai', serviceConfigId } } });
  }
  const searchConfigId = '9c0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e93';
  await host.call('commitStagedCredential', { receipt: { credentialRef: search, stageId: searchConfigId },
    input: { kind: 'search-service', target: { kind: 'create', providerId: 'tavily', endpointPolicyRef: 'tavily-search-v1',
      expectedAbsent: true } } });

  // A new key for the search service replaces its old one.
  await host.call('commitStagedCredential', { receipt: { credentialRef: next },
    input: { kind: 'search-service', target: { kind: 'existing', searchConfigId, expectedSearchRevision: '1' } } });
  assert.deepEqual([held(search), held(next)], [false, true]);
  // A refused deletion keeps the key; a key another service still uses stays.
  assert.equal(await host.failure('deleteSearchServiceConfiguration',
    { commandId: COMMAND, searchConfigId, expectedSearchRevision: '1' }), 'revision_conflict');
  assert.equal(held(next), true);
  await host.call('deleteSearchServiceConfiguration', { commandId: COMMAND, searchConfigId, expectedSearchRevision: '2' });
  assert.equal(held(next), false);
  await host.call('deleteModelServiceConfiguration',
    { commandId: COMMAND, serviceConfigId: services[0], expectedServiceRevision: '1' });
  assert.equal(held(shared), true);
  await host.call('deleteModelServiceConfiguration',
    { commandId: COMMAND, serviceConfigId: services[1], expectedServiceRevision: '1' });
  assert.equal(held(shared), false);
  await host.close();
});
