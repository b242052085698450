// The renderer methods through the real agent host and native host, without
// a model: each case shows what the method did, read back through others
// and, where it is kept, through a restarted host on the same storage.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { appendFileSync, cpSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  AgentHost, COMMAND, hasKeyring, hasRuntime, runtime, startProvider, storeSecret, tempDir,
} from './host-driver.mjs';

const skip = hasRuntime ? false : 'needs OSTREL_RUNTIME_DIR with the build\'s runtime folder';
const OTHER_COMMAND = '6c1d5f2f-9054-4e4b-8e1f-4d2a3b8c0f12';
const CREDENTIAL = '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e31';

function started(t, dataDir, options = {}) {
  const host = new AgentHost({ dataDir, ...options });
  t.after(() => host.child.kill('SIGKILL'));
  return host;
}

async function handshake(host) {
  return host.call('handshake', { buildVersion: '0.1.0', protocolVersion: 'runvale-desktop/v1', generation: host.generation });
}

test('conversations are created, listed page by page, renamed, deleted and kept over a restart', { skip }, async (t) => {
  const data = tempDir(t, 'agent-methods-');
  let host = started(t, data);
  await handshake(host);
  const list = await host.call('subscribeConversations', {});
  assert.equal(list.stale, false);

  for (const id of ['alpha', 'beta', 'gamma']) await host.call('createConversation', { commandId: COMMAND, conversationId: id });
  // A repeated create answers the same conversation.
  assert.equal((await host.call('createConversation', { commandId: COMMAND, conversationId: 'alpha' })).revision, '1');
  const changed = (id) => host.event((e) => e.kind === 'conversationMetadataChanged' && e.conversationId === id
    && e.subscriptionId === list.subscriptionId, `a change of ${id}`);
  await changed('gamma');

  const first = await host.call('listConversations', { limit: 2 });
  assert.equal(first.conversations.length, 2);
  assert.equal(typeof first.cursor, 'string');
  const second = await host.call('listConversations', { limit: 2, cursor: first.cursor });
  assert.deepEqual(second.conversations.map((c) => c.conversationId).length, 1);
  assert.equal(second.cursor, null);
  const all = [...first.conversations, ...second.conversations].map((c) => c.conversationId).sort();
  assert.deepEqual(all, ['alpha', 'beta', 'gamma']);

  assert.equal(await host.failure('renameConversation',
    { commandId: COMMAND, conversationId: 'beta', expectedRevision: '7', title: 'x' }), 'revision_conflict');
  const renamed = await host.call('renameConversation',
    { commandId: COMMAND, conversationId: 'beta', expectedRevision: '1', title: 'Harbour 100%_plans' });
  assert.equal(renamed.title, 'Harbour 100%_plans');
  assert.equal(renamed.revision, '2');
  const event = await host.event((e) => e.kind === 'conversationMetadataChanged' && e.conversationId === 'beta'
    && e.revision === '2', 'the rename');
  assert.match(event.directoryRevision, /^[1-9][0-9]*$/);
  // The query matches the title literally: "%" and "_" are no wildcards.
  const found = await host.call('listConversations', { query: '100%_' });
  assert.deepEqual(found.conversations.map((c) => c.conversationId), ['beta']);
  assert.deepEqual((await host.call('listConversations', { query: '1000' })).conversations, []);

  // Deleting by the conversation's id, and by the command that created it.
  const viaCommand = 'delta';
  await host.call('createConversation', { commandId: OTHER_COMMAND, conversationId: viaCommand });
  assert.deepEqual(await host.call('deleteConversation', { commandId: OTHER_COMMAND }),
    { deleted: true, conversationId: viaCommand });
  await host.call('createConversation', { commandId: COMMAND, conversationId: OTHER_COMMAND });
  assert.deepEqual(await host.call('deleteConversation', { commandId: OTHER_COMMAND }),
    { deleted: true, conversationId: OTHER_COMMAND });
  assert.equal(await host.failure('deleteConversation', { commandId: OTHER_COMMAND }), 'not_found');
  assert.equal(await host.failure('readHistory', { conversationId: viaCommand, limit: 5 }), 'not_found');
  // Once unsubscribed, a change reaches only the subscriptions still open.
  const live = await host.call('subscribeConversations', {});
  assert.deepEqual(await host.call('unsubscribe', { subscriptionId: list.subscriptionId }), { unsubscribed: true });
  assert.deepEqual(await host.call('unsubscribe', { subscriptionId: list.subscriptionId }), { unsubscribed: false });
  await host.call('renameConversation', { commandId: COMMAND, conversationId: 'gamma', expectedRevision: '1',
    title: 'Quiet' });
  const seen = await host.event((e) => e.kind === 'conversationMetadataChanged' && e.conversationId === 'gamma'
    && e.revision === '2' && e.subscriptionId === live.subscriptionId, 'the rename on the open subscription');
  assert.deepEqual(host.events.filter((e) => e.kind === 'conversationMetadataChanged' && e.revision === '2'
    && e.conversationId === 'gamma').map((e) => e.subscriptionId), [live.subscriptionId]);
  const directory = seen.directoryRevision;

  assert.deepEqual(await host.close(), { code: 0, signal: null });
  host = started(t, data);
  await handshake(host);
  const after = await host.call('listConversations', { limit: 10 });
  assert.deepEqual(after.conversations.map((c) => c.conversationId).sort(), ['alpha', 'beta', 'gamma']);
  assert.equal(after.conversations.find((c) => c.conversationId === 'beta').title, 'Harbour 100%_plans');
  // The directory's revision goes on from where it was; an old one is stale.
  const again = await host.call('subscribeConversations', { sinceRevision: '1' });
  assert.equal(again.directoryRevision, directory);
  assert.equal(again.stale, true);
  assert.equal((await host.call('subscribeConversations', { sinceRevision: directory })).stale, false);
  await host.close();
});

test('a rating of an unknown message is refused, history of an empty conversation is empty', { skip }, async (t) => {
  const host = started(t, tempDir(t, 'agent-methods-'));
  await host.call('createConversation', { commandId: COMMAND, conversationId: 'c1' });
  assert.equal(await host.failure('rateMessage',
    { commandId: COMMAND, conversationId: 'c1', messageId: 'm0', rating: 'up' }), 'not_found');
  assert.deepEqual(await host.call('readHistory', { conversationId: 'c1', limit: 10 }),
    { conversationId: 'c1', messages: [], hasMore: false, nextBeforeSeq: null });
  assert.equal(await host.failure('answerInquiry', { commandId: COMMAND, conversationId: 'c1', runId: 'r0',
    requestId: 'q0', sourceDigest: 'd', action: 'cancel' }), 'not_found');
  assert.equal(await host.failure('cancel', { commandId: COMMAND, runId: 'r0' }), 'not_found');
  await host.close();
});

const publication = (kind, extra = {}) => ({
  surface: 'knowledge', rootRef: 'vault-1', objectRef: `obj-${kind}`, parentRef: null, kind, paneRef: 'pane-1',
  title: `${kind} title`, text: '', complete: true, ...extra,
});

test('context: previews read through the owner, processing tells what is ready, a prepare holds the revision',
  { skip }, async (t) => {
    const data = tempDir(t, 'agent-methods-');
    const answer = (key, request) => {
      if (key === 'ownerRequest' && request.operation === 'read') {
        return { ok: true, value: { binary: { name: 'brief.md', bytes: [...Buffer.from('The harbour opens at dawn.')] },
          complete: true, sourceRevision: 'rev-1' } };
      }
      if (key === 'ownerRequest' && request.operation === 'validate') {
        return request.publication.objectRef === 'obj-gone' ? { ok: false, reason: 'source_stale' }
          : { ok: true, value: 'activation-1' };
      }
      return { ok: false, reason: 'source_unavailable' };
    };
    let host = started(t, data, { answer });
    await host.call('createConversation', { commandId: COMMAND, conversationId: 'c1' });
    const activation = 'activation-1';
    const { candidate: document } = await host.call('ownerSource.publish',
      { publication: publication('document'), activation });
    const { candidate: selection } = await host.call('ownerSource.publish',
      { publication: publication('selection', { text: 'a selected line' }), activation });

    // A candidate the UI holds previews before it is set.
    const early = await host.call('previewContext', { conversationId: 'c1', candidateId: selection.candidateId,
      candidate: selection });
    assert.equal(early.text, 'a selected line');
    assert.equal(await host.failure('previewContext', { conversationId: 'c1', candidateId: document.candidateId }),
      'not_found');

    const set = await host.call('setContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '0',
      associations: [document, selection], workingScope: { kind: 'none' } });
    assert.equal(set.revision, '1');
    // Each newly attached source was checked with its owner once.
    assert.deepEqual(host.hostRequests.filter((r) => r.request.operation === 'validate')
      .map((r) => r.request.publication.objectRef), ['obj-document', 'obj-selection']);
    const { candidate: gone } = await host.call('ownerSource.publish',
      { publication: publication('document', { objectRef: 'obj-gone' }), activation });
    assert.equal(await host.failure('setContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '1',
      associations: [document, gone], workingScope: { kind: 'none' } }), 'stale_source');
    assert.equal((await host.call('readContext', { conversationId: 'c1' })).revision, '1');
    const preview = await host.call('previewContext', { conversationId: 'c1', candidateId: document.candidateId });
    assert.equal(preview.text, 'The harbour opens at dawn.');
    assert.equal(preview.complete, true);
    const read = host.hostRequests.find((r) => r.key === 'ownerRequest' && r.request.operation === 'read');
    assert.equal(read.request.activation, activation);
    assert.equal(read.request.publication.objectRef, 'obj-document');

    const processing = await host.call('readContextProcessing', { conversationId: 'c1' });
    assert.deepEqual(processing.sources.map((s) => [s.candidateId, s.state]),
      [[document.candidateId, 'ready'], [selection.candidateId, 'ready']]);
    assert.equal(processing.compaction.state, 'none');
    // Nothing to summarize in an empty conversation.
    assert.equal((await host.call('requestContextCompaction', { conversationId: 'c1' })).state, 'nothing_to_compact');

    assert.equal(await host.failure('prepareContext', { conversationId: 'c1', expectedContextRevision: '0',
      draftId: 'd1', expectedDraftRevision: '1', inputParts: [{ kind: 'text', text: 'hi' }] }), 'revision_conflict');
    const prepared = await host.call('prepareContext', { conversationId: 'c1', expectedContextRevision: '1',
      draftId: 'd1', expectedDraftRevision: '1', inputParts: [{ kind: 'text', text: 'hi' }],
      sourceSelection: [{ candidateId: selection.candidateId, sourceRevision: selection.sourceRevision }] });
    assert.deepEqual(prepared.candidates.map((c) => c.candidateId), [selection.candidateId]);
    assert.equal(await host.failure('prepareContext', { conversationId: 'c1', expectedContextRevision: '1',
      draftId: 'd1', expectedDraftRevision: '1', inputParts: [{ kind: 'text', text: 'hi' }],
      sourceSelection: [{ candidateId: 'source:missing', sourceRevision: 'x' }] }), 'not_found');

    // The context is kept: after a restart it is there at its revision, and
    // each source is restored through its owner, under the activation the
    // owner answers; one its owner no longer has stays unavailable.
    await host.call('removeContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '1',
      candidateId: selection.candidateId });
    await host.close();
    for (const [restore, state] of [[{ ok: false, reason: 'source_unavailable' }, 'unavailable'],
      [{ ok: true, value: { activation: 'activation-2' } }, 'ready']]) {
      host = started(t, data, { answer: (key, request) => (request.operation === 'restore' ? restore
        : answer(key, request)) });
      const kept = await host.call('readContext', { conversationId: 'c1' });
      assert.equal(kept.revision, '2');
      assert.deepEqual(kept.associations.map((c) => c.candidateId), [document.candidateId]);
      const processing = await host.call('readContextProcessing', { conversationId: 'c1' });
      assert.deepEqual(processing.sources.map((s) => s.state), [state]);
      const restores = host.hostRequests.filter((r) => r.request.operation === 'restore').map((r) => r.request);
      assert.deepEqual(restores.map((r) => [r.publication, r.activation]), [[publication('document'), activation]]);
      if (state === 'ready') {
        assert.equal((await host.call('previewContext', { conversationId: 'c1', candidateId: document.candidateId }))
          .text, 'The harbour opens at dawn.');
        assert.equal(host.hostRequests.findLast((r) => r.request.operation === 'read').request.activation,
          'activation-2');
        continue;
      }
      assert.equal(await host.failure('previewContext', { conversationId: 'c1', candidateId: document.candidateId }),
        'not_found');
      await host.close();
    }

    // Deleting the conversation takes its context with it.
    await host.call('createConversation', { commandId: OTHER_COMMAND, conversationId: 'c2' });
    await host.call('deleteConversation', { commandId: OTHER_COMMAND });
    await host.call('createConversation', { commandId: OTHER_COMMAND, conversationId: 'c2' });
    assert.equal((await host.call('readContext', { conversationId: 'c2' })).revision, '0');
    await host.close();
  });

test('a vault in the context is a folder its tools may read while it stays there, also after a restart',
  { skip }, async (t) => {
    const data = tempDir(t, 'agent-methods-');
    const vaultRoot = tempDir(t, 'agent-vault-');
    const answer = (key, request) => {
      if (key !== 'ownerRequest') return { ok: false, reason: 'source_unavailable' };
      if (request.operation === 'validate') return { ok: true, value: null };
      if (request.operation === 'restore') return { ok: true, value: { activation: 'activation-2' } };
      if (request.operation === 'directory') return { ok: true, value: { root: vaultRoot } };
      return { ok: false, reason: 'source_unavailable' };
    };
    let host = started(t, data, { answer });
    await host.call('createConversation', { commandId: COMMAND, conversationId: 'c1' });
    const { candidate: vault } = await host.call('ownerSource.publish',
      { publication: publication('vault', { objectRef: 'vault-1' }), activation: 'activation-1' });
    const { candidate: note } = await host.call('ownerSource.publish',
      { publication: publication('document'), activation: 'activation-1' });
    const scope = { kind: 'automatic', candidate: vault };
    const grants = async () => (await host.call('listDirectoryGrants', { conversationId: 'c1' })).grants
      .map((g) => [g.canonicalRoot, g.mode]);
    const directories = () => host.hostRequests.filter((r) => r.request.operation === 'directory')
      .map((r) => [r.request.publication.kind, r.request.activation]);

    await host.call('setContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '0',
      associations: [note], workingScope: scope });
    assert.deepEqual(await grants(), [[realpathSync(vaultRoot), 'read']]);
    assert.deepEqual(directories(), [['vault', 'activation-1']]);
    // Changing the rest of the context keeps the grant without asking again; removing the vault ends it.
    await host.call('removeContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '1',
      candidateId: note.candidateId });
    assert.deepEqual(await grants(), [[realpathSync(vaultRoot), 'read']]);
    assert.equal(directories().length, 1);
    await host.call('removeContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '2',
      candidateId: vault.candidateId });
    assert.deepEqual(await grants(), []);

    await host.call('setContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '3',
      associations: [note], workingScope: scope });
    await host.close();
    // The note's owner cannot restore it this time; the vault is restored and
    // asked for its root under the activation its restore answered.
    const noteGone = (key, request) => (request.operation === 'restore' && request.publication.kind === 'document'
      ? { ok: false, reason: 'source_unavailable' } : answer(key, request));
    host = started(t, data, { answer: noteGone });
    assert.deepEqual(await grants(), [[realpathSync(vaultRoot), 'read']]);
    assert.deepEqual(directories(), [['vault', 'activation-2']]);
    // A change of the context meanwhile keeps what is needed to restore the note later.
    await host.call('removeContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '4',
      candidateId: vault.candidateId });
    assert.deepEqual(await grants(), []);
    await host.close();
    host = started(t, data, { answer });
    const processing = await host.call('readContextProcessing', { conversationId: 'c1' });
    assert.deepEqual(processing.sources.map((c) => [c.candidateId, c.state]), [[note.candidateId, 'ready']]);
    await host.close();
  });

test('search and model configurations, drafts and the runtime preference keep their revisions', { skip }, async (t) => {
  const data = tempDir(t, 'agent-methods-');
  let host = started(t, data);
  assert.deepEqual(await host.call('getSearchServiceConfiguration', {}), { configured: false, configuration: null });
  const stageId = '8b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e41';
  const committed = await host.call('commitStagedCredential', {
    receipt: { credentialRef: CREDENTIAL, stageId },
    input: { kind: 'search-service', target: { kind: 'create', providerId: 'tavily', endpointPolicyRef: 'tavily-search-v1',
      expectedAbsent: true } },
  });
  assert.equal(committed.committed, true);
  assert.equal(committed.configuration.searchConfigId, stageId);
  const looked = await host.call('lookupStagedCredential', { receipt: { credentialRef: CREDENTIAL, stageId } });
  assert.equal(looked.committed, true);
  const searchConfigId = stageId;
  assert.deepEqual((await host.call('getSearchServiceConfiguration', {})).configuration,
    { searchConfigId, providerId: 'tavily', searchRevision: '1', enabled: true });
  assert.equal(await host.failure('setSearchServiceEnabled',
    { commandId: COMMAND, searchConfigId, expectedSearchRevision: '5', enabled: false }), 'revision_conflict');
  const disabled = await host.call('setSearchServiceEnabled',
    { commandId: COMMAND, searchConfigId, expectedSearchRevision: '1', enabled: false });
  assert.deepEqual([disabled.enabled, disabled.searchRevision], [false, '2']);
  const capabilities = await host.call('contentCapabilities', {});
  assert.equal(capabilities.webSearch, false);
  assert.ok(capabilities.folderTools.includes('file_write'));

  // Model service, profile and a draft of a run over them.
  const serviceConfigId = '9b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e51';
  await host.call('commitStagedCredential', { receipt: { credentialRef: CREDENTIAL },
    input: { kind: 'service', target: { kind: 'create', modelServiceId: 'openai', serviceConfigId } } });
  await host.call('saveModelProfile', { kind: 'service', commandId: COMMAND, serviceConfigId, expectedServiceRevision: '1',
    modelId: 'gpt-4o-mini', mode: 'production', profileId: 'p1' });
  assert.equal((await host.call('resolveModel', { profileId: 'p1', expectedRevision: '1' })).modelId, 'gpt-4o-mini');
  assert.equal(await host.failure('resolveModel', { profileId: 'p1', expectedRevision: '1', expectedServiceRevision: '3' }),
    'service_revision_conflict');
  await host.call('createConversation', { commandId: COMMAND, conversationId: 'c1' });
  assert.equal(await host.failure('prepareRunDraft', { commandId: COMMAND, conversationId: 'c1', modelProfileId: 'p1',
    expectedProfileRevision: '2', expectedServiceRevision: '1', selectedSkillRefs: [] }), 'revision_conflict');
  const draft = await host.call('prepareRunDraft', { commandId: COMMAND, conversationId: 'c1', modelProfileId: 'p1',
    expectedProfileRevision: '1', expectedServiceRevision: '1', selectedSkillRefs: [] });
  assert.equal(draft.revision, '1');
  assert.equal(await host.failure('patchRunDraft', { commandId: COMMAND, draftId: draft.draftId, expectedRevision: '1',
    targetRuntimeProviderId: 'elsewhere' }), 'not_found');
  const patched = await host.call('patchRunDraft', { commandId: COMMAND, draftId: draft.draftId, expectedRevision: '1',
    targetRuntimeProviderId: 'ostrel.agent' });
  assert.deepEqual([patched.revision, patched.targetRuntimeProviderId], ['2', 'ostrel.agent']);
  assert.equal(await host.failure('resolveRunTarget', { draftId: draft.draftId, expectedRevision: '1' }),
    'revision_conflict');
  const target = await host.call('resolveRunTarget', { draftId: draft.draftId, expectedRevision: '2' });
  assert.deepEqual([target.runtimeProviderId, target.modelId, target.serviceConfigId],
    ['ostrel.agent', 'gpt-4o-mini', serviceConfigId]);

  assert.deepEqual(await host.call('getRuntimePreference', {}),
    { preferredRuntimeProviderId: null, revision: '0', runtimeProviders: ['ostrel.agent'] });
  assert.equal(await host.failure('setRuntimePreference',
    { commandId: COMMAND, expectedRevision: '0', preferredRuntimeProviderId: 'elsewhere' }), 'not_found');
  assert.equal((await host.call('setRuntimePreference',
    { commandId: COMMAND, expectedRevision: '0', preferredRuntimeProviderId: 'ostrel.agent' })).revision, '1');
  assert.equal(await host.failure('setRuntimePreference',
    { commandId: COMMAND, expectedRevision: '0', preferredRuntimeProviderId: null }), 'revision_conflict');

  await host.close();
  host = started(t, data);
  assert.equal((await host.call('getRuntimePreference', {})).preferredRuntimeProviderId, 'ostrel.agent');
  assert.equal((await host.call('getSearchServiceConfiguration', {})).configuration.enabled, false);
  assert.equal(await host.failure('deleteSearchServiceConfiguration',
    { commandId: COMMAND, searchConfigId, expectedSearchRevision: '1' }), 'revision_conflict');
  assert.deepEqual(await host.call('deleteSearchServiceConfiguration',
    { commandId: COMMAND, searchConfigId, expectedSearchRevision: '2' }),
  { deleted: true, searchConfigId, providerId: 'tavily' });
  assert.equal((await host.call('getSearchServiceConfiguration', {})).configured, false);
  await host.close();
});

test('connector methods ask the extension runtime for the state and the desktop to run operations', { skip },
  async (t) => {
    const pages = 'ostrel.edgeone.connector.pages';
    const answer = (key, request) => {
      if (key === 'connectorRequest') {
        if (request.input.operation === 'project') return { ok: true, value: { projectName: 'Site', projectArea: 'global' } };
        return request.input.page === 0 ? { ok: true, value: { projects: [{ projectId: 'p-1' }] } }
          : { ok: false, reason: 'owner_unavailable' };
      }
      if (key === 'veskoRequest' && request.operation === 'user-mcp') {
        const { operation, input } = request.payload.request;
        if (operation === 'user-mcp.info') return { ok: true, value: { servers: [{ connectorId: 'server-1', tools: [] }] } };
        if (operation === 'user-mcp.discard') return { ok: true, value: { discarded: input.connectorId === 'server-1' } };
        if (operation === 'user-mcp.credential') {
          return input.expectedRevision === '0' ? { ok: true, value: { connectorId: input.connectorId, revision: '1' } }
            : { ok: false, reason: 'source_unavailable' };
        }
        if (operation === 'user-mcp.credentialLookup') {
          return { ok: true, value: { committed: true, configuration: { connectorId: 'x', revision: '1' } } };
        }
      }
      if (key !== 'veskoRequest' || request.operation !== 'connector') return { ok: false, reason: 'source_unavailable' };
      const { operation, input } = request.payload.request;
      if (operation === 'configuration') {
        return { ok: true, value: { connectorId: input.connectorId, revision: '3', settings: { region: 'global' },
          target: null } };
      }
      if (operation === 'bind') return { ok: true, value: { bound: true, target: { projectId: input.projectId } } };
      return { ok: false, reason: 'owner_unavailable' };
    };
    const host = started(t, tempDir(t, 'agent-methods-'), { answer });
    assert.deepEqual(await host.call('getConnectorConfiguration', { connectorId: pages }),
      { connectorId: pages, revision: '3', settings: { region: 'global' }, target: null });
    assert.deepEqual(await host.call('listConnectorProjects', { connectorId: pages, revision: '3', page: 0 }),
      { projects: [{ projectId: 'p-1' }] });
    const run = host.hostRequests.find((r) => r.key === 'connectorRequest');
    assert.deepEqual({ ...run.request, requestId: undefined },
      { connectorId: pages, revision: '3', input: { operation: 'projects', region: 'global', page: 0 }, requestId: undefined });
    assert.equal(await host.failure('listConnectorProjects', { connectorId: pages, revision: '3', page: 1 }),
      'provider_unavailable');
    // The test is one run of the connector, whose answer it passes on.
    const runs = () => host.hostRequests.filter((r) => r.key === 'connectorRequest').length;
    const before = runs();
    assert.deepEqual(await host.call('testConnectorConfiguration', { connectorId: pages }),
      { connectorId: pages, status: 'passed', result: { projects: [{ projectId: 'p-1' }] } });
    assert.equal(runs(), before + 1);
    assert.deepEqual(await host.call('bindConnectorProject', { connectorId: pages, revision: '3', projectId: 'p-1',
      environment: 'Preview', contentScope: 'shared-site' }), { bound: true, target: { projectId: 'p-1' } });
    const bind = host.hostRequests.find((r) => r.request.payload?.request.operation === 'bind');
    assert.deepEqual(bind.request.payload.request.input, { connectorId: pages, revision: '3', projectId: 'p-1',
      projectName: 'Site', projectArea: 'global', environment: 'Preview', contentScope: 'shared-site' });
    // A user MCP connector id names its saved server by its key.
    const key = createHash('sha256').update('server-1').digest('hex').slice(0, 16).toUpperCase();
    assert.deepEqual(await host.call('deleteConnectorConfiguration', { connectorId: `user.mcp.${key}.connector`, revision: '1' }),
      { deleted: true, connectorId: `user.mcp.${key}.connector` });
    assert.deepEqual(await host.call('deleteConnectorConfiguration',
      { connectorId: 'user.mcp.0123456789abcdef.connector', revision: '1' }),
    { deleted: false, connectorId: 'user.mcp.0123456789abcdef.connector' });
    assert.equal(await host.failure('getConnectorConfiguration', { connectorId: 'user.mcp.0123456789abcdef.connector' }),
      'not_found');

    // A key staged for a user MCP server is committed to the server's owner as its handle.
    const keyed = `user.mcp.${key}.connector`;
    const receipt = { credentialRef: '8b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e51', stageId: '8b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e52' };
    const staged = (expectedRevision) => ({ receipt, input: { kind: 'connector',
      target: { connectorId: keyed, expectedRevision, settings: {} } } });
    assert.deepEqual(await host.call('commitStagedCredential', staged('0')),
      { committed: true, credentialRef: receipt.credentialRef, configuration: { connectorId: keyed, revision: '1' } });
    const sentKey = host.hostRequests.find((r) => r.request.payload?.request.operation === 'user-mcp.credential');
    assert.deepEqual(sentKey.request.payload.request.input,
      { connectorId: keyed, expectedRevision: '0', ...receipt });
    assert.equal((await host.call('lookupStagedCredential', { receipt })).committed, true);
    // A stage never sent is not committed, without asking the owner.
    const asked = host.hostRequests.length;
    assert.equal((await host.call('lookupStagedCredential',
      { receipt: { ...receipt, stageId: '8b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e53' } })).committed, false);
    assert.equal(host.hostRequests.length, asked);
    assert.equal(await host.failure('commitStagedCredential', { receipt: { ...receipt, stageId: '8b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e54' },
      input: staged('5').input }), 'provider_unavailable');
    await host.close();
  });

test('grants, permission modes, model services and profiles answer what they changed', { skip }, async (t) => {
  const data = tempDir(t, 'agent-methods-');
  const host = started(t, data);
  await host.call('createConversation', { commandId: COMMAND, conversationId: 'c1' });
  const grant = await host.call('requestDirectoryGrant', { conversationId: 'c1', path: data, mode: 'read' });
  assert.deepEqual((await host.call('listDirectoryGrants', { conversationId: 'c1' })).grants, [grant]);
  assert.deepEqual(await host.call('revokeDirectoryGrant', { conversationId: 'other', scopeRef: grant.scopeRef }),
    { revoked: false });
  assert.deepEqual(await host.call('revokeDirectoryGrant', { conversationId: 'c1', scopeRef: grant.scopeRef }),
    { revoked: true });
  assert.deepEqual((await host.call('listDirectoryGrants', { conversationId: 'c1' })).grants, []);
  assert.equal((await host.call('readPermissionMode', { conversationId: 'c1' })).mode, 'auto');
  await host.call('setPermissionMode', { conversationId: 'c1', mode: 'full' });
  assert.equal((await host.call('readPermissionMode', { conversationId: 'c1' })).mode, 'full');

  const serviceConfigId = '9b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e52';
  await host.call('commitStagedCredential', { receipt: { credentialRef: CREDENTIAL },
    input: { kind: 'service', target: { kind: 'create', modelServiceId: 'deepseek', serviceConfigId } } });
  assert.deepEqual((await host.call('listModelServiceConfigurations', {})).configurations,
    [{ serviceConfigId, modelServiceId: 'deepseek', serviceRevision: '1', enabled: true }]);
  const off = await host.call('setModelServiceEnabled',
    { commandId: COMMAND, serviceConfigId, expectedServiceRevision: '1', enabled: false });
  assert.deepEqual([off.enabled, off.serviceRevision], [false, '2']);
  assert.equal((await host.call('readModelServiceConfiguration', { serviceConfigId })).enabled, false);
  assert.equal(await host.failure('setModelServiceEnabled',
    { commandId: COMMAND, serviceConfigId, expectedServiceRevision: '1', enabled: true }), 'service_revision_conflict');

  await host.call('saveModelProfile', { kind: 'service', commandId: COMMAND, serviceConfigId, expectedServiceRevision: '2',
    modelId: 'deepseek-chat', mode: 'production', profileId: 'p1' });
  assert.deepEqual((await host.call('listModelProfiles', {})).profiles.map((p) => [p.profileId, p.lifecycle]),
    [['p1', 'active']]);
  const disabled = await host.call('setModelProfileLifecycle',
    { commandId: COMMAND, profileId: 'p1', expectedRevision: '1', lifecycle: 'disabled' });
  assert.deepEqual([disabled.lifecycle, disabled.revision], ['disabled', '2']);
  assert.equal((await host.call('readModelProfile', { profileId: 'p1' })).lifecycle, 'disabled');
  // A disabled profile runs nothing.
  assert.equal(await host.failure('send', { commandId: COMMAND, conversationId: 'c1',
    inputParts: [{ kind: 'text', text: 'hi' }], scopeRef: null, modelProfileId: 'p1', expectedProfileRevision: '2' }),
  'not_found');

  const deleted = await host.call('deleteModelServiceConfiguration',
    { commandId: COMMAND, serviceConfigId, expectedServiceRevision: '2' });
  assert.deepEqual(deleted, { deleted: true, serviceConfigId, modelServiceId: 'deepseek' });
  assert.deepEqual((await host.call('listModelServiceConfigurations', {})).configurations, []);
  await host.close();
});

test('a module that differs from the runtime manifest keeps the host from serving', { skip }, async (t) => {
  const copy = join(tempDir(t, 'agent-runtime-'), 'runtime');
  cpSync(runtime, copy, { recursive: true });
  appendFileSync(join(copy, 'tools.mjs'), '\n// changed\n');
  const host = started(t, tempDir(t, 'agent-methods-'), { runtimeDir: copy });
  const reply = host.call('listConversations', {});
  assert.deepEqual(await host.exited, { code: 70, signal: null });
  assert.equal(host.pending.size, 1, 'the host answered');
  void reply;
});

test('a model service is probed and its models discovered at the provider through the native host',
  { skip: hasKeyring ? false : 'needs with_keyring.sh and the build\'s runtime folder' }, async (t) => {
    const provider = await startProvider(t);
    const credentialRef = '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e81';
    storeSecret(credentialRef, 'sk-probe-secret-5d2e');
    const host = started(t, tempDir(t, 'agent-methods-'), { env: provider.env });
    const serviceConfigId = '9b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e82';
    await host.call('commitStagedCredential', { receipt: { credentialRef },
      input: { kind: 'service', target: { kind: 'create', modelServiceId: 'openai', serviceConfigId } } });
    const known = { commandId: COMMAND, serviceConfigId, expectedServiceRevision: '1' };
    const unknown = { ...known, serviceConfigId: '9b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e83' };
    const listed = () => provider.requests().filter((r) => r.path === '/v1/models').length;
    const models = JSON.stringify({ object: 'list',
      data: [{ id: 'gpt-4o-mini', object: 'model' }, { id: 'gpt-4o', object: 'model' }] });
    const probe = (status, reason, responseBytes) => ({ serviceConfigId, probe: { endpointClass: 'openai-api', reason,
      redirected: false, responseBytes, status } });
    // [method, input, what the provider lists (null: it refuses), the answer, the provider asked]
    for (const [method, input, offered, expected, asked] of [
      ['testModelServiceConfiguration', known, null, probe('failed', 'endpoint_rejected', 0), 1],
      ['discoverModelServiceModels', known, null, { code: 'provider_unavailable' }, 1],
      ['testModelServiceConfiguration', known, models, probe('passed', null, Buffer.byteLength(models)), 1],
      ['discoverModelServiceModels', known, models, { serviceConfigId, discovery: { models: [
        { displayName: 'gpt-4o', modelId: 'gpt-4o' }, { displayName: 'gpt-4o-mini', modelId: 'gpt-4o-mini' }] } }, 1],
      ['testModelServiceConfiguration', unknown, models, { code: 'not_found' }, 0],
      ['discoverModelServiceModels', unknown, models, { code: 'not_found' }, 0],
    ]) {
      if (offered) writeFileSync(join(provider.dir, 'models.json'), offered);
      const before = listed();
      const answer = await host.call(method, input).catch((error) => ({ code: error.code }));
      assert.deepEqual(answer, expected, `${method} ${JSON.stringify(input)} with ${offered ? 'models' : 'none'}`);
      assert.equal(listed() - before, asked, method);
    }
    await host.close();
  });

// The renderer methods as the desktop's allow-list names them.
function rendererMethods() {
  const header = readFileSync(new URL('../../../apps/desktop/agent/public_input.hpp', import.meta.url), 'utf8');
  const list = /kRendererMethods = \{([^}]*)\}/.exec(header)[1];
  return [...list.matchAll(/"([A-Za-z]+)"/g)].map((found) => found[1]);
}

test('every renderer method the desktop admits has a body in the host', { skip }, async (t) => {
  const methods = rendererMethods();
  assert.equal(methods.length, 54);
  const host = started(t, tempDir(t, 'agent-methods-'));
  const unanswered = [];
  for (const method of methods) {
    // The desktop sends a publication on under the method of its own.
    const sent = method === 'publishContextSource' ? 'ownerSource.publish' : method;
    if (await host.failure(sent, {}) === 'job_unavailable') unanswered.push(method);
  }
  assert.deepEqual(unanswered, []);
  assert.equal(await host.failure('publishContextSource', {}), 'job_unavailable');
  await host.close();
});
