// Long turns through the real agent host and native host against the
// loopback model provider: answers past what a conversation keeps are cut
// at the bound with the reason, rounds of hundreds of tool calls keep every
// step, and a native host that died is started again; after each, the
// conversation answers its next message and a restart finds it all stored.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { AgentHost, hasKeyring, openConversation, send, startProvider, storeSecret, tempDir } from './host-driver.mjs';

const skip = hasKeyring ? false : 'needs with_keyring.sh and the build\'s runtime folder';
const MiB = 1024 * 1024;
// The bound and its note, as the host keeps them (model-calls.mjs).
const ANSWER_LIMIT_BYTES = 4 * MiB;
const CUT_NOTE = /\n\n\[回答超过 4 MiB 的保存上限，此后的部分已截去。请让模型分几次回答，或缩小问题的范围。\]$/;

async function session(t, credentialRef) {
  const provider = await startProvider(t);
  storeSecret(credentialRef, `sk-${credentialRef.slice(0, 8)}`);
  const data = tempDir(t, 'agent-long-');
  const host = new AgentHost({ dataDir: data, env: provider.env });
  t.after(() => host.child.kill('SIGKILL'));
  await openConversation(host, credentialRef);
  return { provider, host, data };
}

// Sends `text`, waits for the run's end and returns its events and the text
// its live frames told.
async function turn(host, text) {
  const sent = await send(host, text);
  const events = await host.runEvents(sent.runId);
  const told = host.events.filter((e) => e.kind === 'live' && e.frame.runId === sent.runId)
    .map((e) => e.frame.payload.text).join('');
  return { runId: sent.runId, events, end: events[events.length - 1], told };
}

// The host started again on `data`, following "c1" as the desktop would.
async function restarted(t, data, provider) {
  const host = new AgentHost({ dataDir: data, env: provider.env });
  t.after(() => host.child.kill('SIGKILL'));
  await host.call('subscribe', { conversationId: 'c1' });
  return host;
}

const history = async (host) => (await host.call('readHistory', { conversationId: 'c1', limit: 100 })).messages;

// The conversation still answers: a short message gets its short answer.
async function expectAnswers(provider, host) {
  provider.plan({ first: [], answer: 'still here' });
  const next = await turn(host, "Are you there?");
  assert.equal(next.end.kind, 'run.completed', JSON.stringify(next.end));
  const messages = await history(host);
  assert.equal(messages[messages.length - 1].text, 'still here');
}

test('an answer past the kept bound is cut there with the reason, and the conversation goes on', { skip },
  async (t) => {
    const { provider, host, data } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9ea1');
    const kept = [];
    for (const bytes of [1 * MiB, 16 * MiB, 64 * MiB]) {
      provider.plan({ first: [], answerBytes: bytes });
      const { end, told } = await turn(host, `Answer with ${bytes} bytes.`);
      assert.equal(end.kind, 'run.completed', `${bytes}: ${JSON.stringify(end)}`);
      const messages = await history(host);
      const answer = messages[messages.length - 1];
      assert.equal(answer.role, 'assistant');
      // What the views were told is what is kept.
      assert.equal(answer.text, told);
      if (bytes <= ANSWER_LIMIT_BYTES) {
        assert.equal(answer.text.length, bytes);
        assert.equal(end.payload.cut, undefined);
      } else {
        assert.match(answer.text, CUT_NOTE);
        assert.equal(answer.text.replace(CUT_NOTE, '').length, ANSWER_LIMIT_BYTES);
        assert.deepEqual(end.payload.cut, { reason: 'answer_limit', limitBytes: ANSWER_LIMIT_BYTES });
      }
      // The pattern of the answer runs unbroken up to the cut: piece 1 starts at 64 KiB.
      assert.equal(answer.text.slice(65_536, 65_544), '00000001');
      kept.push(answer.text);
      await expectAnswers(provider, host);
    }
    // The last prompt carried the latest long answer, within the request body's bound.
    const last = JSON.parse(provider.requests().pop().body);
    assert.equal(last.messages.some((m) => m.content === kept[2]), true);

    await host.close();
    const again = await restarted(t, data, provider);
    const answers = (await history(again)).filter((m) => m.role === 'assistant' && m.text !== 'still here');
    assert.deepEqual(answers.map((m) => m.text.length), kept.map((text) => text.length));
    assert.equal(answers.every((m, i) => m.text === kept[i]), true);
    await expectAnswers(provider, again);
    await again.close();
  });

test('a conversation of more long answers than one line holds still opens, pages and answers', { skip },
  async (t) => {
    const { provider, host } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9ea5');
    const answers = 9;
    for (let i = 0; i < answers; i += 1) {
      provider.plan({ first: [], answerBytes: 16 * MiB });
      const { end } = await turn(host, `Long answer ${i}.`);
      assert.equal(end.kind, 'run.completed', JSON.stringify(end));
    }
    // A new view gets a snapshot of the newest messages that fit its line.
    const { subscriptionId } = await host.call('subscribe', { conversationId: 'c1' });
    const { snapshot } = await host.event((e) => e.kind === 'snapshot' && e.subscriptionId === subscriptionId,
      'the snapshot');
    assert.equal(snapshot.throughSeq, String(answers * 2));
    assert.equal(snapshot.messages[snapshot.messages.length - 1].seq, String(answers * 2));
    assert.ok(snapshot.messages.length < answers * 2 && snapshot.messages.length >= 12, String(snapshot.messages.length));
    // Paging back reads every message once, each page within its reply.
    const seqs = [];
    for (let before = null; ;) {
      const page = await host.call('readHistory', { conversationId: 'c1', limit: 100, ...(before ? { beforeSeq: before } : {}) });
      seqs.unshift(...page.messages.map((m) => Number(m.seq)));
      if (!page.hasMore) break;
      before = page.nextBeforeSeq;
    }
    assert.deepEqual(seqs, Array.from({ length: answers * 2 }, (_, i) => i + 1));
    await expectAnswers(provider, host);
    await host.close();
  });

test('a round of hundreds of tool calls keeps every step and its answer, over a restart', { skip }, async (t) => {
  const { provider, host, data } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9ea2');
  const folder = join(data, 'notes');
  mkdirSync(folder);
  writeFileSync(join(folder, 'plan.md'), 'the harbour opens at dawn\n');
  const root = realpathSync(folder);
  await host.call('requestDirectoryGrant', { conversationId: 'c1', path: folder, mode: 'readWrite' });
  // Writes run without asking, so the steps of approved writes are kept too.
  await host.call('setPermissionMode', { conversationId: 'c1', mode: 'full' });
  const counts = [253, 254, 255, 300];
  let steps = 0;
  for (const count of counts) {
    const calls = Array.from({ length: count }, (_, i) => (i === 0
      ? { name: 'file_write', arguments: { path: join(root, `round-${count}.md`), content: `${count} calls\n` } }
      : { name: 'file_exists', arguments: { path: join(root, i % 2 ? 'plan.md' : 'missing.md') } }));
    provider.plan({ first: calls });
    const { end, events } = await turn(host, `Check ${count} paths.`);
    assert.equal(end.kind, 'run.completed', `${count}: ${JSON.stringify(end)}`);
    assert.equal(events.filter((e) => e.kind === 'tool.completed' && e.payload.code === null).length, count);
    const messages = (await host.call('readHistory', { conversationId: 'c1', limit: 100 })).messages;
    assert.equal(messages[messages.length - 1].role, 'assistant');
    assert.match(messages[messages.length - 1].text, new RegExp(`file_write ${join(root, `round-${count}.md`)}: `));
    steps += count;
    await expectAnswers(provider, host);
  }

  await host.close();
  const again = await restarted(t, data, provider);
  // Every step, in order, between its question and its answer.
  const all = [];
  for (let before = null; ;) {
    const page = await again.call('readHistory', { conversationId: 'c1', limit: 100, ...(before ? { beforeSeq: before } : {}) });
    all.unshift(...page.messages);
    if (!page.hasMore) break;
    before = page.nextBeforeSeq;
  }
  assert.equal(all.filter((m) => m.role === 'tool').length, steps);
  const shape = [];
  for (const m of all) {
    const last = shape[shape.length - 1];
    if (last && last[0] === m.role) last[1] += 1;
    else shape.push([m.role, 1]);
  }
  assert.deepEqual(shape, counts.flatMap((count) => [['user', 1], ['tool', count], ['assistant', 1], ['user', 1],
    ['assistant', 1]]));
  assert.deepEqual(all.map((m) => Number(m.seq)), all.map((_, i) => i + 1));
  await expectAnswers(provider, again);
  await again.close();
});

test('a round that asks for more tool calls than a turn takes runs none of them', { skip }, async (t) => {
  const { provider, host, data } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9ea3');
  const folder = join(data, 'notes');
  mkdirSync(folder);
  const root = realpathSync(folder);
  await host.call('requestDirectoryGrant', { conversationId: 'c1', path: folder, mode: 'readWrite' });
  await host.call('setPermissionMode', { conversationId: 'c1', mode: 'full' });
  provider.plan({ first: Array.from({ length: 1025 }, (_, i) => (
    { name: 'file_write', arguments: { path: join(root, `f${i}.md`), content: 'x' } })) });
  const { end, events } = await turn(host, 'Write them all.');
  assert.deepEqual([end.kind, end.payload.code], ['run.failed', 'resource_limit']);
  assert.deepEqual(events.filter((e) => e.kind === 'tool.started'), []);
  assert.deepEqual(execFileSync('ls', [root], { encoding: 'utf8' }), '');
  await expectAnswers(provider, host);
  await host.close();
});

test('a native host that died is started again at the next request', { skip }, async (t) => {
  const { provider, host } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9ea4');
  const native = execFileSync('ps', ['-o', 'pid=,args=', '--ppid', String(host.child.pid)], { encoding: 'utf8' })
    .split('\n').filter((line) => line.includes('ostrel-native-host') && !line.includes('tabra-jobs'))
    .map((line) => Number(line.trim().split(/\s+/)[0]));
  assert.equal(native.length, 1);
  process.kill(native[0], 'SIGKILL');
  // The request that finds it gone, or the next one, is served by a new one.
  await host.failure('readHistory', { conversationId: 'c1', limit: 1 });
  await expectAnswers(provider, host);
  await host.close();
});
