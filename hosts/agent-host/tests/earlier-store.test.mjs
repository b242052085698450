// A store written by earlier builds (schema version 1, at <db-root>/agent-host)
// reaches this version once: the fixture is written through the real native
// host with the earlier registration and the earlier builds' own statements,
// then the agent host starts on the same data folder.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { join } from 'node:path';
import { test } from 'node:test';

import { EARLIER_REGISTRATION } from '../earlier-store.mjs';
import { openNativeHost } from '../protocol.mjs';
import { bootstrapPayload, canonicalJson } from '../worker.mjs';
import { AgentHost, COMMAND, hasRuntime, runtime, tempDir } from './host-driver.mjs';

const skip = hasRuntime ? false : 'needs OSTREL_RUNTIME_DIR with the build\'s runtime folder';
const SERVICE = '9b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e52';
const OFF_SERVICE = '9b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e53';
const CREDENTIAL = '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e31';
// More messages than one storage transaction takes.
const LONG = 300;

function started(t, dataDir) {
  const host = new AgentHost({ dataDir });
  t.after(() => host.child.kill('SIGKILL'));
  return host;
}

async function withNative(root, registration, work) {
  const host = await openNativeHost(join(runtime, 'ostrel-native-host'), root, registration);
  try {
    await work(host);
  } finally {
    const exited = once(host.child, 'exit');
    host.close();
    await exited;
  }
}

async function inBatches(host, statements) {
  for (let i = 0; i < statements.length; i += 200) await host.batch(statements.slice(i, i + 200));
}

// What the earlier builds kept: two services (one turned off), two profiles
// (one disabled), a titled conversation with a short history, a long one and an empty one.
function earlierStatements() {
  const statements = [
    ['service.insert', [SERVICE, 'deepseek', CREDENTIAL, 1], 1],
    ['service.insert', [OFF_SERVICE, 'openai', CREDENTIAL, 1], 1],
    ['service.enable', [OFF_SERVICE, 0, 1], 1],
    ['profile.insert', ['p1', SERVICE, 'deepseek-chat', 'production', 1], 1],
    ['profile.insert', ['p2', OFF_SERVICE, 'gpt-x', 'production', 1], 1],
    ['profile.lifecycle', ['p2', 'disabled', 1], 1],
    ['conversation.insert', ['c-short', 5000], 1],
    ['conversation.rename', ['c-short', 'Harbour plans', 1, 9000], 1],
    ['message.insert', ['c-short', 1, 'm1', 'user', 'When does the ferry leave?', 'r1', 4000], 1],
    ['message.insert', ['c-short', 2, 'm2', 'assistant', 'At nine.', 'r1', 4100], 1],
    ['conversation.insert', ['c-long', 7000], 1],
    ['conversation.insert', ['c-empty', 8000], 1],
  ];
  for (let seq = 1; seq <= LONG; seq += 1) {
    statements.push(['message.insert', ['c-long', seq, `l${seq}`, seq % 2 ? 'user' : 'assistant', `line ${seq}`, 'r2', 6000 + seq], 1]);
  }
  return statements;
}

async function earlierStore(data, statements = earlierStatements()) {
  await withNative(join(data, 'agent-host'), EARLIER_REGISTRATION, (host) => inBatches(host, statements));
}

async function everything(host) {
  const services = (await host.call('listModelServiceConfigurations', {})).configurations;
  const profiles = (await host.call('listModelProfiles', {})).profiles;
  const conversations = (await host.call('listConversations', { limit: 50 })).conversations;
  const histories = {};
  for (const c of conversations) {
    const seen = [];
    let beforeSeq;
    for (;;) {
      const page = await host.call('readHistory', { conversationId: c.conversationId, limit: 100, beforeSeq });
      seen.unshift(...page.messages);
      if (!page.hasMore) break;
      beforeSeq = page.nextBeforeSeq;
    }
    histories[c.conversationId] = seen;
  }
  return { services, profiles, conversations, histories };
}

function assertImported(found) {
  assert.deepEqual(found.services, [
    { serviceConfigId: SERVICE, modelServiceId: 'deepseek', serviceRevision: '1', enabled: true },
    { serviceConfigId: OFF_SERVICE, modelServiceId: 'openai', serviceRevision: '2', enabled: false },
  ]);
  assert.deepEqual(found.profiles.map((p) => [p.profileId, p.serviceConfigId, p.modelId, p.mode, p.revision, p.lifecycle]), [
    ['p1', SERVICE, 'deepseek-chat', 'production', '1', 'active'],
    ['p2', OFF_SERVICE, 'gpt-x', 'production', '2', 'disabled'],
  ]);
  const byId = Object.fromEntries(found.conversations.map((c) => [c.conversationId, c]));
  assert.deepEqual(Object.keys(byId).sort(), ['c-empty', 'c-long', 'c-short']);
  // The earlier reads give no creation time: the first message's, else the last change's.
  assert.deepEqual(byId['c-short'], { conversationId: 'c-short', title: 'Harbour plans', revision: '2', createdAt: 4000,
    updatedAt: 9000, kind: 'chat', parentConversationId: null });
  assert.deepEqual([byId['c-long'].createdAt, byId['c-empty'].createdAt], [6001, 8000]);
  assert.deepEqual(found.histories['c-short'].map((m) => [m.seq, m.messageId, m.role, m.text, m.runId]), [
    ['1', 'm1', 'user', 'When does the ferry leave?', 'r1'],
    ['2', 'm2', 'assistant', 'At nine.', 'r1'],
  ]);
  assert.deepEqual(found.histories['c-long'].map((m) => m.messageId),
    Array.from({ length: LONG }, (_, i) => `l${i + 1}`));
  assert.deepEqual(found.histories['c-empty'], []);
}

test('the earlier registration is the one earlier builds stored, and differs from this version\'s', () => {
  // The canonical bytes earlier builds stored: any other registration cannot open their stores.
  const digest = createHash('sha256').update(canonicalJson(EARLIER_REGISTRATION)).digest('hex');
  assert.equal(digest, 'fccf3e0b36f779ef7e1b41c0e7311a9a375aebc9d7c8865ddcf21f82e51f7bf9');
  assert.notEqual(canonicalJson(bootstrapPayload()), canonicalJson(EARLIER_REGISTRATION));
});

test('an earlier store\'s services, profiles and conversations are imported once on the first start', { skip },
  async (t) => {
    const data = tempDir(t, 'agent-earlier-');
    await earlierStore(data);
    let host = started(t, data);
    assertImported(await everything(host));
    // Changes made here stay; the earlier store keeps its rows for the builds that read it.
    await host.call('renameConversation',
      { commandId: COMMAND, conversationId: 'c-short', expectedRevision: '2', title: 'Ferry' });
    await host.call('deleteModelServiceConfiguration',
      { commandId: COMMAND, serviceConfigId: OFF_SERVICE, expectedServiceRevision: '2' });
    assert.deepEqual(await host.close(), { code: 0, signal: null });

    // A change to the earlier store after the import does not come over either.
    await earlierStore(data, [['conversation.insert', ['c-later', 9500], 1]]);
    host = started(t, data);
    const again = await everything(host);
    assert.deepEqual(again.services.map((s) => s.serviceConfigId), [SERVICE]);
    assert.deepEqual(again.conversations.map((c) => [c.conversationId, c.title]).sort(),
      [['c-empty', ''], ['c-long', ''], ['c-short', 'Ferry']]);
    assert.equal(again.histories['c-long'].length, LONG);
    await host.close();

    await withNative(join(data, 'agent-host'), EARLIER_REGISTRATION, async (earlier) => {
      assert.equal((await earlier.query('service.list')).length, 2);
      assert.equal((await earlier.query('conversation.get', ['c-short']))[0].title, 'Harbour plans');
    });
  });

test('a start that died midway through the import is completed by the next one', { skip }, async (t) => {
  const data = tempDir(t, 'agent-earlier-');
  await earlierStore(data);
  // What a start killed after its first transaction leaves: some rows, no record.
  await withNative(join(data, 'agent-host', 'v2'), bootstrapPayload(), (host) => host.batch([
    ['service.import', [SERVICE, 'deepseek', CREDENTIAL, 1, 1], 1],
    ['conversation.import', ['c-long', '', 1, 6001, 7000], 1],
    ['message.import', ['c-long', 1, 'l1', 'user', 'line 1', 'r2', 6001], 1],
  ]));
  const host = started(t, data);
  assertImported(await everything(host));
  await host.close();
});

test('a first start without an earlier store never imports one made later', { skip }, async (t) => {
  const data = tempDir(t, 'agent-earlier-');
  let host = started(t, data);
  assert.deepEqual((await host.call('listConversations', {})).conversations, []);
  await host.close();
  await earlierStore(data);
  host = started(t, data);
  const found = await everything(host);
  assert.deepEqual([found.services, found.profiles, found.conversations], [[], [], []]);
  await host.close();
});

test('a store at the earlier place that no earlier build made is left alone and the host serves', { skip },
  async (t) => {
    const foreign = [
      ['another version', { ...EARLIER_REGISTRATION, schemaVersion: 7 }],
      ['other statements', { ...EARLIER_REGISTRATION, statements: EARLIER_REGISTRATION.statements.slice(1) }],
    ];
    for (const [name, registration] of foreign) {
      const data = tempDir(t, 'agent-earlier-');
      await withNative(join(data, 'agent-host'), registration,
        (host) => host.batch([['service.insert', [SERVICE, 'deepseek', CREDENTIAL, 1], 1]]));
      const host = started(t, data);
      assert.deepEqual((await host.call('listModelServiceConfigurations', {})).configurations, [], name);
      await host.call('createConversation', { commandId: COMMAND, conversationId: 'c1' });
      assert.equal((await host.call('listConversations', {})).conversations.length, 1, name);
      await host.close();
    }
  });
