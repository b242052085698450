// The publishing connector through the real agent host and native host, with
// the desktop's answers scripted as the connector's owner (the extension
// runtime) and the desktop's connector runner give them: a staged credential
// committed to the owner and looked up again, a project bound with the name
// the service gives, and a turn whose model publishes a page to the bound
// project once the person allows it.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { test } from 'node:test';

import {
  AgentHost, COMMAND, hasKeyring, hasRuntime, openConversation, send, startProvider, storeSecret, tempDir,
} from './host-driver.mjs';

const PAGES = 'ostrel.edgeone.connector.pages';
const LINEAGE = { generation: 2, fenceToken: '9e0f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b' };

// The owner's state and the desktop's answers; `sent` records what reached them.
function desktop(state) {
  const sent = [];
  const answer = (key, request) => {
    sent.push({ key, request });
    if (key === 'connectorRequest') {
      const { operation } = request.input;
      if (operation === 'project') return { ok: true, value: { project: { name: 'Docs', area: 'overseas' } } };
      if (operation === 'deploy') return { ok: true, value: { deploymentId: 'd-1', url: 'https://docs.example.org/' } };
      return { ok: true, value: { status: 'online' } };
    }
    if (key !== 'veskoRequest' || request.operation !== 'connector') return { ok: false, reason: 'source_unavailable' };
    const { operation, input } = request.payload.request;
    if (operation === 'configuration') return { ok: true, value: state.current };
    if (operation === 'commit') return { ok: true, value: { ...state.current, revision: '1' } };
    if (operation === 'lookup') return { ok: true, value: { committed: true, configuration: state.current } };
    if (operation === 'bind') {
      return { ok: true, value: { ...state.current, target: { region: 'global', ...input, connectorId: undefined } } };
    }
    return { ok: false, reason: 'source_unavailable' };
  };
  return { answer, sent };
}

const connected = (contentScope) => ({
  connectorId: PAGES, revision: '2', connected: true, settings: { region: 'global' }, lineage: LINEAGE,
  target: { region: 'global', projectId: 'p-1', projectName: 'Docs', projectArea: 'overseas', environment: 'Production',
    contentScope },
});

test('a connector credential is committed to its owner and a project bound under the service\'s name for it',
  { skip: hasRuntime ? false : 'needs the build\'s runtime folder' }, async (t) => {
    const state = { current: connected('dedicated-docs') };
    const { answer, sent } = desktop(state);
    const host = new AgentHost({ dataDir: tempDir(t, 'agent-site-'), answer });
    t.after(() => host.child.kill('SIGKILL'));
    const credentialRef = randomUUID();
    const stageId = randomUUID();
    const committed = await host.call('commitStagedCredential', {
      receipt: { credentialRef, stageId },
      input: { kind: 'connector', target: { connectorId: PAGES, expectedRevision: '0', settings: { region: 'global' } } },
    });
    assert.equal(committed.committed, true);
    assert.equal(committed.credentialRef, credentialRef);
    const commit = sent.find((s) => s.request.payload?.request.operation === 'commit').request.payload.request.input;
    assert.deepEqual(commit, { connectorId: PAGES, expectedRevision: '0', settings: { region: 'global' }, credentialRef,
      stageId });

    // The stage sent is looked up at its owner; one never sent is not committed, without asking.
    assert.equal((await host.call('lookupStagedCredential', { receipt: { credentialRef, stageId } })).committed, true);
    const before = sent.length;
    assert.equal((await host.call('lookupStagedCredential', { receipt: { credentialRef, stageId: randomUUID() } }))
      .committed, false);
    assert.equal(sent.length, before);

    const bound = await host.call('bindConnectorProject', { commandId: COMMAND, connectorId: PAGES, revision: '2',
      projectId: 'p-1', environment: 'Production', contentScope: 'dedicated-docs' });
    assert.equal(bound.target.projectName, 'Docs');
    const project = sent.find((s) => s.key === 'connectorRequest').request;
    assert.deepEqual(project.input, { operation: 'project', region: 'global', projectId: 'p-1' });
    const bind = sent.find((s) => s.request.payload?.request.operation === 'bind').request.payload.request.input;
    assert.deepEqual(bind, { connectorId: PAGES, revision: '2', projectId: 'p-1', projectName: 'Docs',
      projectArea: 'overseas', environment: 'Production', contentScope: 'dedicated-docs' });
    await host.close();
  });

test('a turn publishes a page to the bound project once the person allows it', { skip: hasKeyring ? false
  : 'needs with_keyring.sh and the build\'s runtime folder' }, async (t) => {
  const credentialRef = '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e82';
  const provider = await startProvider(t);
  storeSecret(credentialRef, 'sk-site-turns');
  const state = { current: connected('dedicated-docs') };
  const { answer, sent } = desktop(state);
  const host = new AgentHost({ dataDir: tempDir(t, 'agent-site-'), env: provider.env, answer });
  t.after(() => host.child.kill('SIGKILL'));
  await openConversation(host, credentialRef);

  provider.plan({ first: [
    { name: 'site_publish', arguments: { html: '<h1>Harbour</h1>', path: 'notes/index.html' } },
    { name: 'site_publish', arguments: { html: '<h1>x</h1>', path: '../outside.html' } },
    { name: 'site_status', arguments: {} },
  ] });
  const sent1 = await send(host, 'Publish it.');
  const asked = await host.event((e) => e.kind === 'durable' && e.event.kind === 'effect.requested', 'a confirmation');
  assert.equal(asked.event.payload.toolName, 'site_publish');
  assert.equal(sent.filter((s) => s.key === 'connectorRequest').length, 0, 'published before the person answered');
  await host.call('confirmEffect', { conversationId: 'c1', effectId: asked.event.payload.effectId, approved: true });
  const events = await host.runEvents(sent1.runId);
  // A path outside the site is refused before anyone is asked.
  assert.equal(events.filter((e) => e.kind === 'effect.requested').length, 1);
  assert.equal(events[events.length - 1].kind, 'run.completed', JSON.stringify(events[events.length - 1]));
  assert.deepEqual(events.filter((e) => e.kind === 'tool.completed').map((e) => [e.payload.toolName, e.payload.code]),
    [['site_publish', null], ['site_publish', 'protocol_error'], ['site_status', null]]);

  // The deploy names the connector's lineage and project as the turn found them, and carries the page.
  const runs = sent.filter((s) => s.key === 'connectorRequest').map((s) => s.request);
  assert.deepEqual(runs.map((r) => r.input.operation), ['deploy', 'observe']);
  const target = { region: 'global', projectId: 'p-1', projectName: 'Docs', projectArea: 'overseas',
    environment: 'Production' };
  assert.deepEqual(runs[0], { connectorId: PAGES, revision: '2', requestId: runs[0].requestId, input: {
    operation: 'deploy', region: 'global', lineage: LINEAGE, target,
    files: [{ path: 'notes/index.html', base64: Buffer.from('<h1>Harbour</h1>').toString('base64') }] } });
  assert.deepEqual(runs[1].input, { operation: 'observe', region: 'global', lineage: LINEAGE, target });
  const bodies = provider.requests().map((r) => JSON.parse(r.body));
  const results = bodies[1].messages.filter((m) => m.role === 'tool').map((m) => JSON.parse(m.content));
  assert.deepEqual(results[0], { operation: 'deploy', projectName: 'Docs', environment: 'Production',
    result: { deploymentId: 'd-1', url: 'https://docs.example.org/' } });

  // A project shared with a site is only observed.
  state.current = connected('shared-site');
  provider.plan({ first: [] });
  const sent2 = await send(host, 'Anything else?');
  await host.runEvents(sent2.runId);
  const offered = JSON.parse(provider.requests().at(-1).body).tools.map((tool) => tool.function.name);
  assert.ok(offered.includes('site_status') && !offered.includes('site_publish'), offered.join(' '));
  await host.close();
});

test('a cancelled run fences the lineage its connector operation runs under, so the desktop stops it',
  { skip: hasKeyring ? false : 'needs with_keyring.sh and the build\'s runtime folder' }, async (t) => {
    const credentialRef = '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e83';
    const provider = await startProvider(t);
    storeSecret(credentialRef, 'sk-site-cancel');
    const state = { current: connected('dedicated-docs') };
    const { answer: owner, sent } = desktop(state);
    // The desktop's run of the operation answers only once its lineage moved.
    let stopRun;
    const stopped = new Promise((resolve) => { stopRun = resolve; });
    let started;
    const running = new Promise((resolve) => { started = resolve; });
    const answer = (key, request) => {
      if (key === 'connectorRequest') {
        started();
        return stopped.then(() => ({ ok: false, reason: 'owner_unavailable' }));
      }
      if (key === 'veskoRequest' && request.payload.request.operation === 'fence') {
        sent.push({ key, request });
        stopRun();
        return { ok: true, value: { fenced: true, connectorId: PAGES } };
      }
      return owner(key, request);
    };
    const host = new AgentHost({ dataDir: tempDir(t, 'agent-site-'), env: provider.env, answer });
    t.after(() => host.child.kill('SIGKILL'));
    await openConversation(host, credentialRef);
    await host.call('setPermissionMode', { conversationId: 'c1', mode: 'full' });

    provider.plan({ first: [{ name: 'site_status', arguments: {} }] });
    const { runId } = await send(host, 'How is the site?');
    await running;
    assert.equal(sent.some((s) => s.request.payload?.request.operation === 'fence'), false, 'fenced before the cancel');
    assert.equal((await host.call('cancel', { commandId: COMMAND, runId })).cancelRequested, true);
    const events = await host.runEvents(runId);
    assert.equal(events.at(-1).payload.state, 'cancelled', JSON.stringify(events.at(-1)));
    assert.deepEqual(events.filter((e) => e.kind === 'tool.completed').map((e) => e.payload.code), ['cancelled']);
    const fences = sent.filter((s) => s.request.payload?.request.operation === 'fence');
    assert.deepEqual(fences.map((s) => s.request.payload.request.input), [{ connectorId: PAGES, lineage: LINEAGE }]);
    await host.close();
  });
