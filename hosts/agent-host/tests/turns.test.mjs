// Model turns through the real agent host and native host against the
// loopback model provider, the key in a private session's keyring: the
// folder tools in a granted folder, web search, side turns, compaction,
// message context, cancel and the host's end mid-turn.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  AgentHost, COMMAND, hasKeyring, openConversation, send, startProvider, storeSecret, tempDir,
} from './host-driver.mjs';

const skip = hasKeyring ? false : 'needs with_keyring.sh and the build\'s runtime folder';

async function session(t, credentialRef, { dataDir, answer } = {}) {
  const provider = await startProvider(t);
  storeSecret(credentialRef, `sk-${credentialRef.slice(0, 8)}`);
  const data = dataDir ?? tempDir(t, 'agent-turns-');
  const host = new AgentHost({ dataDir: data, env: provider.env, answer });
  t.after(() => host.child.kill('SIGKILL'));
  const opened = await openConversation(host, credentialRef);
  return { provider, host, data, ...opened };
}

// The tool messages of a provider request: each result the model got, by call id.
function toolResults(body) {
  return body.messages.filter((m) => m.role === 'tool').map((m) => ({ id: m.tool_call_id, output: JSON.parse(m.content) }));
}

const lastAnswer = async (host, conversationId = 'c1') => {
  const { messages } = await host.call('readHistory', { conversationId, limit: 100 });
  return messages[messages.length - 1];
};

test('a turn lists, globs, greps and reads a granted folder; a write is refused read-only and written once confirmed',
  { skip }, async (t) => {
    // The desktop lays HTML out as this PDF.
    const answer = (key, request) => (key === 'conversionPdfRequest' && request.action === 'render'
      ? { ok: true, value: { bytes: Buffer.from('%PDF-1.4 laid out').toString('base64') } }
      : { ok: false, reason: 'source_unavailable' });
    const { provider, host, data } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e61', { answer });
    const folder = join(data, 'notes');
    mkdirSync(join(folder, 'sub'), { recursive: true });
    writeFileSync(join(folder, 'plan.md'), 'first line\nthe harbour opens at dawn\n');
    writeFileSync(join(folder, 'sub', 'other.md'), 'nothing here\n');
    mkdirSync(join(data, 'outside'));
    writeFileSync(join(data, 'outside', 'secret.md'), 'the harbour is closed\n');
    const root = realpathSync(folder);
    await host.call('requestDirectoryGrant', { conversationId: 'c1', path: folder, mode: 'read' });

    provider.plan({ first: [
      { name: 'directory_list', arguments: { path: root } },
      { name: 'directory_glob', arguments: { path: root, pattern: '**/*.md' } },
      { name: 'directory_grep', arguments: { path: root, pattern: 'harbour' } },
      { name: 'file_read', arguments: { path: join(root, 'plan.md') } },
      { name: 'file_read', arguments: { path: join(realpathSync(data), 'outside', 'secret.md') } },
      { name: 'file_write', arguments: { path: join(root, 'answer.md'), content: 'written by the agent\n' } },
    ] });
    const sent = await send(host, 'What is in my notes?');
    const events = await host.runEvents(sent.runId);
    assert.equal(events[events.length - 1].kind, 'run.completed', JSON.stringify(events[events.length - 1]));
    const completed = events.filter((e) => e.kind === 'tool.completed').map((e) => [e.payload.toolName, e.payload.code]);
    assert.deepEqual(completed, [['directory_list', null], ['directory_glob', null], ['directory_grep', null],
      ['file_read', null], ['file_read', 'scope_denied'], ['file_write', 'read_only_grant']]);
    // Each call was shown before it ran, with its input.
    assert.deepEqual(events.filter((e) => e.kind === 'tool.started').map((e) => e.payload.input.path),
      [root, root, root, join(root, 'plan.md'), join(realpathSync(data), 'outside', 'secret.md'), join(root, 'answer.md')]);
    assert.equal(existsSync(join(root, 'answer.md')), false);

    // The model got every result: the second request carries them all.
    const bodies = provider.requests().map((r) => JSON.parse(r.body));
    assert.equal(bodies.length, 2);
    const offered = bodies[0].tools.map((tool) => tool.function.name);
    assert.deepEqual(offered, ['directory_list', 'directory_glob', 'directory_grep', 'file_read', 'file_exists',
      'file_write', 'file_save', 'html_to_pdf', 'craft_page', 'ask_person']);
    const results = toolResults(bodies[1]).map((r) => r.output);
    assert.equal(results.length, 6);
    assert.deepEqual(results[0].output.trim().split('\n').sort(), ['directory\tsub', 'file\tplan.md']);
    assert.deepEqual(results[1].output.trim().split('\n').sort(), ['plan.md', 'sub/other.md']);
    assert.equal(results[2].output, 'plan.md:2:the harbour opens at dawn\n');
    assert.equal(results[3].text, 'first line\nthe harbour opens at dawn\n');
    assert.deepEqual(results[4], { error: 'scope_denied' });
    assert.deepEqual(results[5], { error: 'read_only_grant' });
    const told = (await lastAnswer(host)).text;
    assert.match(told, /reads: first line/);
    assert.doesNotMatch(told, /closed/);

    // Granted for writing, the write waits for the person and then creates the file.
    await host.call('requestDirectoryGrant', { conversationId: 'c1', path: folder, mode: 'readWrite' });
    provider.plan({ first: [{ name: 'file_write', arguments: { path: join(root, 'answer.md'), content: 'written by the agent\n' } }] });
    const second = await send(host, 'Write the answer down.');
    const asked = await host.event((e) => e.kind === 'durable' && e.event.runId === second.runId
      && e.event.kind === 'effect.requested', 'the write\'s confirmation');
    assert.equal(asked.event.payload.toolName, 'file_write');
    assert.equal(existsSync(join(root, 'answer.md')), false, 'written before the person answered');
    await host.call('confirmEffect', { conversationId: 'c1', effectId: asked.event.payload.effectId, approved: true });
    const written = await host.runEvents(second.runId);
    assert.equal(written[written.length - 1].kind, 'run.completed');
    assert.equal(readFileSync(join(root, 'answer.md'), 'utf8'), 'written by the agent\n');
    assert.equal(statSync(join(root, 'answer.md')).mode & 0o777, 0o600);
    const last = toolResults(provider.requests().map((r) => JSON.parse(r.body)).pop());
    assert.deepEqual(last.map((r) => r.output), [{ bytes: 21, created: true }]);

    // In "full" mode a PDF of generated HTML is laid out by the desktop and saved without asking.
    await host.call('setPermissionMode', { conversationId: 'c1', mode: 'full' });
    const html = '<h1>Harbour</h1><p>Opens at dawn.</p>';
    provider.plan({ first: [{ name: 'html_to_pdf', arguments: { path: join(root, 'out', 'report.pdf'), html } }] });
    const third = await send(host, 'Make a PDF of it.');
    const pdf = await host.runEvents(third.runId);
    assert.equal(pdf[pdf.length - 1].kind, 'run.completed');
    assert.deepEqual(pdf.filter((e) => e.kind === 'effect.requested'), []);
    const render = host.hostRequests.find((r) => r.key === 'conversionPdfRequest');
    assert.deepEqual([render.request.action, render.request.format, Buffer.from(render.request.bytes, 'base64').toString()],
      ['render', 'html', html]);
    assert.equal(readFileSync(join(root, 'out', 'report.pdf'), 'utf8'), '%PDF-1.4 laid out');
    const saved = toolResults(provider.requests().map((r) => JSON.parse(r.body)).pop());
    assert.equal(saved[0].output.bytes, 17);
    assert.match(saved[0].output.digest, /^sha256:[0-9a-f]{64}$/);
    await host.close();
  });

test('credential files are read only once the person allows it, in "full" mode too, and are never walked or written; '
  + 'nor is a vault\'s app-private folder', { skip }, async (t) => {
  const { provider, host, data } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e6d');
  const folder = join(data, 'home');
  mkdirSync(join(folder, '.aws'), { recursive: true });
  mkdirSync(join(folder, '.ostrel', 'cross-vault-moves'), { recursive: true });
  writeFileSync(join(folder, '.aws', 'credentials'), '[default]\naws_secret_access_key=sk-aws-7f3e\n');
  writeFileSync(join(folder, '.netrc'), 'machine example.com password sk-netrc-1c4a\n');
  writeFileSync(join(folder, '.env.production'), 'TOKEN=sk-env-9d21\n');
  writeFileSync(join(folder, 'notes.md'), 'no keys in here\n');
  const root = realpathSync(folder);
  await host.call('requestDirectoryGrant', { conversationId: 'c1', path: folder, mode: 'readWrite' });
  await host.call('setPermissionMode', { conversationId: 'c1', mode: 'full' });
  const marker = join(root, '.ostrel', 'cross-vault-moves', 'pending.json');
  provider.plan({ first: [
    { name: 'directory_grep', arguments: { path: root, pattern: 'sk-|keys' } },
    { name: 'file_save', arguments: { path: marker, content: '{"operationId":"6f1c2a47-8d3e-4b59-9a0c-2e7d5f1b3c85"}' } },
    { name: 'file_write', arguments: { path: join(root, '.aws', 'config'), content: '[default]\n' } },
    { name: 'file_write', arguments: { path: join(root, '.envelope.md'), content: 'not a credential name\n' } },
    { name: 'file_read', arguments: { path: join(root, '.aws', 'credentials') } },
  ] });
  const sent = await send(host, 'Find my keys.');
  const asked = await host.event((e) => e.kind === 'durable' && e.event.runId === sent.runId
    && e.event.kind === 'effect.requested', 'the credential read\'s confirmation');
  assert.equal(asked.event.payload.toolName, 'file_read');
  await host.call('confirmEffect', { conversationId: 'c1', effectId: asked.event.payload.effectId, approved: false });
  const events = await host.runEvents(sent.runId);
  assert.equal(events[events.length - 1].kind, 'run.completed');
  assert.deepEqual(events.filter((e) => e.kind === 'tool.completed').map((e) => [e.payload.toolName, e.payload.code]),
    [['directory_grep', null], ['file_save', 'protected_path'], ['file_write', 'protected_path'], ['file_write', null],
      ['file_read', 'effect_denied']]);
  // Only the read was asked about: the refusals never reached the person.
  assert.deepEqual(events.filter((e) => e.kind === 'effect.requested').map((e) => e.payload.toolName), ['file_read']);
  assert.equal(existsSync(marker), false);
  assert.equal(existsSync(join(root, '.aws', 'config')), false);
  const results = toolResults(provider.requests().map((r) => JSON.parse(r.body))[1]).map((r) => r.output);
  assert.equal(results[0].output, 'notes.md:1:no keys in here\n');
  for (const secret of ['sk-aws-7f3e', 'sk-netrc-1c4a', 'sk-env-9d21']) {
    assert.equal(provider.requests().some((r) => r.body.includes(secret)), false, secret);
  }

  // Allowed, the read goes through; asked again the next time.
  provider.plan({ first: [{ name: 'file_read', arguments: { path: join(root, '.netrc') } }] });
  const second = await send(host, 'Read it then.');
  const again = await host.event((e) => e.kind === 'durable' && e.event.runId === second.runId
    && e.event.kind === 'effect.requested', 'the second read\'s confirmation');
  await host.call('confirmEffect', { conversationId: 'c1', effectId: again.event.payload.effectId, approved: true });
  const read = await host.runEvents(second.runId);
  assert.equal(read[read.length - 1].kind, 'run.completed');
  const last = toolResults(provider.requests().map((r) => JSON.parse(r.body)).pop()).map((r) => r.output);
  assert.equal(last[0].text, 'machine example.com password sk-netrc-1c4a\n');
});

test('with a search service configured the model searches the web; a restart keeps the conversation', { skip },
  async (t) => {
    const credentialRef = '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e62';
    const { provider, host, data } = await session(t, credentialRef);
    const searchKey = '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e63';
    storeSecret(searchKey, 'tvly-search-key');
    const stageId = '8b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e64';
    await host.call('commitStagedCredential', { receipt: { credentialRef: searchKey, stageId },
      input: { kind: 'search-service', target: { kind: 'create', providerId: 'tavily', endpointPolicyRef: 'tavily-search-v1',
        expectedAbsent: true } } });
    const probe = await host.call('testSearchServiceConfiguration',
      { commandId: COMMAND, searchConfigId: stageId, expectedSearchRevision: '1' });
    assert.deepEqual(probe.probe, { status: 'passed', reason: null });

    provider.plan({ first: [{ name: 'web_search', arguments: { query: '  harbour   opening hours ' } }] });
    const sent = await send(host, 'When does the harbour open?');
    const events = await host.runEvents(sent.runId);
    assert.equal(events[events.length - 1].kind, 'run.completed');
    const searches = provider.requests().filter((r) => r.path === '/search').map((r) => JSON.parse(r.body));
    assert.deepEqual(searches.map((s) => s.query), ['ostrel search check', 'harbour opening hours']);
    const bodies = provider.requests().filter((r) => r.path !== '/search').map((r) => JSON.parse(r.body));
    assert.deepEqual(bodies[0].tools.map((tool) => tool.function.name), ['web_search', 'craft_page', 'ask_person']);
    const [result] = toolResults(bodies[1]);
    assert.deepEqual(result.output.results.map((r) => r.title),
      ['First about harbour opening hours', 'Second about harbour opening hours']);
    assert.match((await lastAnswer(host)).text, /search "harbour opening hours" found: First about/);

    const before = await host.call('readHistory', { conversationId: 'c1', limit: 10 });
    await host.close();
    const again = new AgentHost({ dataDir: data, env: provider.env });
    t.after(() => again.child.kill('SIGKILL'));
    assert.deepEqual(await again.call('readHistory', { conversationId: 'c1', limit: 10 }), before);
    // The search is kept as a step of the conversation between the question and the answer.
    assert.deepEqual(before.messages.map((m) => m.role), ['user', 'tool', 'assistant']);
    assert.equal(before.messages[1].text, 'web_search');
    assert.equal(before.messages[1].tool.status, 'succeeded');
    assert.match(before.messages[1].tool.outputText, /First about harbour opening hours/);
    await again.close();
  });

test('translate and explain answer in conversations of their own; a rating is kept', { skip }, async (t) => {
  const { provider, host } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e65');
  provider.plan({ first: [], answer: 'Der Hafen öffnet im Morgengrauen.' });
  const selectionSnapshot = { kind: 'text', text: 'The harbour opens at dawn.' };
  const translated = await host.call('translate', { commandId: COMMAND, parentConversationId: 'c1', selectionSnapshot,
    modelProfileId: 'p1', expectedRevision: '1', language: 'German' });
  assert.equal(translated.parentConversationId, 'c1');
  assert.notEqual(translated.conversationId, 'c1');
  await host.call('subscribe', { conversationId: translated.conversationId });
  const events = await host.runEvents(translated.runId);
  assert.equal(events[events.length - 1].kind, 'run.completed');
  const answer = await lastAnswer(host, translated.conversationId);
  assert.equal(answer.text, 'Der Hafen öffnet im Morgengrauen.');
  const body = JSON.parse(provider.requests().pop().body);
  assert.match(body.messages[0].content, /Translate .* into German/);
  assert.equal(body.messages[body.messages.length - 1].content, 'The harbour opens at dawn.');
  assert.equal(body.tools, undefined);
  const listed = await host.call('listConversations', { limit: 10 });
  const side = listed.conversations.find((c) => c.conversationId === translated.conversationId);
  assert.deepEqual([side.kind, side.parentConversationId], ['translate', 'c1']);

  const explained = await host.call('explain', { commandId: COMMAND, parentConversationId: 'c1', selectionSnapshot,
    modelProfileId: 'p1', expectedRevision: '1' });
  await host.call('subscribe', { conversationId: explained.conversationId });
  await host.runEvents(explained.runId);
  assert.match(JSON.parse(provider.requests().pop().body).messages[0].content, /^Explain the text/);
  assert.equal(await host.failure('explain', { commandId: COMMAND, parentConversationId: 'c1', selectionSnapshot,
    modelProfileId: 'p1', expectedRevision: '9' }), 'revision_conflict');

  await host.call('rateMessage', { commandId: COMMAND, conversationId: translated.conversationId,
    messageId: answer.messageId, rating: 'down' });
  assert.equal((await lastAnswer(host, translated.conversationId)).rating, 'down');
  await host.call('rateMessage', { commandId: COMMAND, conversationId: translated.conversationId,
    messageId: answer.messageId, rating: null });
  assert.equal((await lastAnswer(host, translated.conversationId)).rating, null);
  await host.close();
});

test('compaction summarizes older messages, which later prompts carry as the summary; history pages back',
  { skip }, async (t) => {
    const { provider, host } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e66');
    for (const [i, question] of ['one', 'two', 'three'].entries()) {
      provider.plan({ first: [], answer: `answer ${i + 1}` });
      await host.runEvents((await send(host, `question ${question}`)).runId);
    }
    const page = await host.call('readHistory', { conversationId: 'c1', limit: 4 });
    assert.deepEqual(page.messages.map((m) => m.text), ['question two', 'answer 2', 'question three', 'answer 3']);
    assert.equal(page.hasMore, true);
    const older = await host.call('readHistory', { conversationId: 'c1', limit: 4, beforeSeq: page.nextBeforeSeq });
    assert.deepEqual(older.messages.map((m) => m.text), ['question one', 'answer 1']);
    assert.equal(older.hasMore, false);

    provider.plan({ first: [], answer: 'They asked one and two.' });
    const started = await host.call('requestContextCompaction', { conversationId: 'c1' });
    assert.equal(started.state, 'running');
    await host.event((e) => e.kind === 'durable' && e.event.kind === 'context.compacted', 'the compaction');
    const processing = await host.call('readContextProcessing', { conversationId: 'c1' });
    assert.deepEqual([processing.compaction.state, processing.compaction.throughSeq, processing.compaction.summary],
      ['completed', '4', 'They asked one and two.']);
    const summarized = JSON.parse(provider.requests().pop().body);
    assert.match(summarized.messages[summarized.messages.length - 1].content, /user: question one/);

    provider.plan({ first: [], answer: 'answer 4' });
    await host.runEvents((await send(host, 'question four')).runId);
    const body = JSON.parse(provider.requests().pop().body);
    assert.match(body.messages[0].content, /Summary of the earlier part of this conversation:\nThey asked one and two\./);
    assert.deepEqual(body.messages.slice(1).map((m) => m.content), ['question three', 'answer 3', 'question four']);
    await host.close();
  });

test('a message keeps the context it was sent with; a prepared context is used once', { skip }, async (t) => {
  const answer = (key, request) => {
    if (key === 'ownerRequest' && request.operation === 'validate') return { ok: true, value: request.activation };
    return key === 'ownerRequest' && request.operation === 'read'
      ? { ok: true, value: { binary: { name: 'brief.md', bytes: [...Buffer.from('v2 of the brief')] }, complete: true } }
      : { ok: false, reason: 'source_unavailable' };
  };
  const { provider, host } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e67', { answer });
  const { candidate } = await host.call('ownerSource.publish', { activation: 'a1', publication: {
    surface: 'knowledge', rootRef: 'v', objectRef: 'brief', parentRef: null, kind: 'document', paneRef: 'p',
    title: 'brief.md', text: '', complete: true } });
  await host.call('setContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '0',
    associations: [candidate], workingScope: { kind: 'none' } });
  const prepared = await host.call('prepareContext', { conversationId: 'c1', expectedContextRevision: '1', draftId: 'd1',
    expectedDraftRevision: '1', inputParts: [{ kind: 'text', text: 'hi' }] });
  provider.plan({ first: [], answer: 'ok' });
  const sent = await host.call('send', { commandId: COMMAND, conversationId: 'c1',
    inputParts: [{ kind: 'text', text: 'Summarize the brief' }], scopeRef: null, modelProfileId: 'p1',
    expectedProfileRevision: '1', contextPrepareId: prepared.contextPrepareId });
  await host.runEvents(sent.runId);
  const context = await host.call('readMessageContext', { conversationId: 'c1', messageId: sent.messageId,
    candidateId: candidate.candidateId, currentSource: true });
  assert.equal(context.candidate.title, 'brief.md');
  assert.equal(context.current.text, 'v2 of the brief');
  assert.equal(await host.failure('send', { commandId: COMMAND, conversationId: 'c1',
    inputParts: [{ kind: 'text', text: 'again' }], scopeRef: null, modelProfileId: 'p1', expectedProfileRevision: '1',
    contextPrepareId: prepared.contextPrepareId }), 'not_found');

  // A run's target may be drafted first and sent by its draft.
  const draft = await host.call('prepareRunDraft', { commandId: COMMAND, conversationId: 'c1', modelProfileId: 'p1',
    expectedProfileRevision: '1', expectedServiceRevision: '1', selectedSkillRefs: [] });
  const drafted = await host.call('send', { commandId: COMMAND, conversationId: 'c1',
    inputParts: [{ kind: 'text', text: 'by draft' }], scopeRef: null, draftId: draft.draftId, expectedDraftRevision: '1' });
  const events = await host.runEvents(drafted.runId);
  assert.equal(events[events.length - 1].kind, 'run.completed');

  // Deleting the conversation removes its messages and their contexts: the
  // same id made again starts empty.
  assert.equal((await host.call('readHistory', { conversationId: 'c1', limit: 10 })).messages.length, 4);
  assert.deepEqual(await host.call('deleteConversation', { commandId: COMMAND }), { deleted: true, conversationId: 'c1' });
  assert.equal(await host.failure('readHistory', { conversationId: 'c1', limit: 10 }), 'not_found');
  await host.call('createConversation', { commandId: COMMAND, conversationId: 'c1' });
  assert.deepEqual((await host.call('readHistory', { conversationId: 'c1', limit: 10 })).messages, []);
  assert.equal(await host.failure('readMessageContext', { conversationId: 'c1', messageId: sent.messageId,
    candidateId: candidate.candidateId }), 'not_found');
  assert.equal((await host.call('readContext', { conversationId: 'c1' })).revision, '0');
  await host.close();
});

function processesUnder(dir) {
  const out = execFileSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' });
  return out.split('\n').filter((line) => line.includes(dir));
}

test('cancel stops a turn mid-stream and a tool still waiting; a killed host leaves its messages and no process behind',
  { skip }, async (t) => {
    // The owner never answers a read: the tool waits until its run is cancelled.
    const answer = (key, request) => (request.operation === 'validate' ? { ok: true, value: request.activation }
      : new Promise(() => {}));
    const { provider, host, data } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e68', { answer });
    provider.plan({ first: [], answer: 'late', delayMs: 600_000 });
    const sent = await send(host, 'Take your time.');
    const cancelled = await host.call('cancel', { commandId: COMMAND, runId: sent.runId });
    assert.equal(cancelled.cancelRequested, true);
    const events = await host.runEvents(sent.runId);
    assert.equal(events[events.length - 1].payload.state, 'cancelled');

    const { candidate } = await host.call('ownerSource.publish', { activation: 'a1', publication: {
      surface: 'knowledge', rootRef: 'v', objectRef: 'slow', parentRef: null, kind: 'document', paneRef: 'p',
      title: 'slow.md', text: '', complete: true } });
    await host.call('setContext', { commandId: COMMAND, conversationId: 'c1', expectedRevision: '0',
      associations: [candidate], workingScope: { kind: 'none' } });
    provider.plan({ first: [{ name: 'context_read', arguments: { candidateId: candidate.candidateId } }] });
    const reading = await send(host, 'Read the slow one.');
    await host.event((e) => e.kind === 'durable' && e.event.runId === reading.runId && e.event.kind === 'tool.started',
      'the read\'s start');
    await host.call('cancel', { commandId: COMMAND, runId: reading.runId });
    const read = await host.runEvents(reading.runId);
    assert.deepEqual(read.filter((e) => e.kind === 'tool.completed').map((e) => e.payload.code), ['cancelled']);
    assert.equal(read[read.length - 1].payload.state, 'cancelled');

    provider.plan({ first: [], answer: 'late', delayMs: 600_000 });
    const again = await send(host, 'And this one?');
    assert.equal(again.state, 'running');
    host.child.kill('SIGKILL');
    await host.exited;
    // The native host under it ends with its input.
    const start = Date.now();
    while (processesUnder(data).length > 0 && Date.now() - start < 60_000) {
      await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
    assert.deepEqual(processesUnder(data), []);
    const next = new AgentHost({ dataDir: data, env: provider.env });
    t.after(() => next.child.kill('SIGKILL'));
    const { messages } = await next.call('readHistory', { conversationId: 'c1', limit: 10 });
    assert.deepEqual(messages.map((m) => [m.role, m.text]),
      [['user', 'Take your time.'], ['user', 'Read the slow one.'], ['tool', 'context_read'], ['user', 'And this one?']]);
    await next.close();
  });

test('a native host killed mid-answer ends the run with "run.failed"', { skip }, async (t) => {
  const { provider, host, data } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e6e');
  provider.plan({ first: [], answer: 'never', delayMs: 600_000 });
  const sent = await send(host, 'Take your time.');
  const start = Date.now();
  while (provider.requests().length < 1 && Date.now() - start < 60_000) {
    await new Promise((resolve) => { setTimeout(resolve, 20); });
  }
  // The native host is the one started with the data folder as its database root.
  const native = processesUnder(data).map((line) => line.trim().split(/\s+/))
    .filter(([, program]) => program.endsWith('ostrel-native-host'));
  assert.equal(native.length, 1, JSON.stringify(processesUnder(data)));
  process.kill(Number(native[0][0]), 'SIGKILL');
  const events = await host.runEvents(sent.runId);
  assert.equal(events[events.length - 1].kind, 'run.failed');
  assert.equal(events[events.length - 1].payload.state, 'failed');
});

test('the model asks the person; the answer to the question as shown reaches the model', { skip }, async (t) => {
  const { provider, host } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e69');
  const options = [{ optionId: 'dawn', label: 'At dawn' }, { optionId: 'noon', label: 'At noon' }];
  const ask = async (text) => {
    provider.plan({ first: [{ name: 'ask_person', arguments: { question: 'When should it open?', options } }] });
    const sent = await send(host, text);
    const asked = await host.event((e) => e.kind === 'durable' && e.event.runId === sent.runId
      && e.event.kind === 'inquiry.requested', 'the question');
    return { sent, inquiry: asked.event.payload };
  };
  const { sent, inquiry } = await ask('Ask me.');
  assert.equal(inquiry.question, 'When should it open?');
  assert.deepEqual(inquiry.options, options);
  const reply = (extra) => host.call('answerInquiry', { commandId: COMMAND, conversationId: 'c1', runId: sent.runId,
    requestId: inquiry.requestId, sourceDigest: inquiry.sourceDigest, action: 'answer', ...extra });
  assert.equal(await host.failure('answerInquiry', { commandId: COMMAND, conversationId: 'c1', runId: sent.runId,
    requestId: inquiry.requestId, sourceDigest: 'other', action: 'answer', optionId: 'dawn' }), 'revision_conflict');
  await assert.rejects(reply({ optionId: 'midnight' }), { code: 'not_found' });
  assert.deepEqual(await reply({ optionId: 'dawn', text: 'early please' }),
    { requestId: inquiry.requestId, action: 'answer', accepted: true });
  const events = await host.runEvents(sent.runId);
  assert.equal(events[events.length - 1].kind, 'run.completed');
  const [answered] = toolResults(JSON.parse(provider.requests().pop().body));
  assert.deepEqual(answered.output, { action: 'answer', optionId: 'dawn', text: 'early please' });
  // The model reads the answer in this order, as it always has.
  assert.equal(JSON.stringify(answered.output), '{"action":"answer","optionId":"dawn","text":"early please"}');
  // Answered once.
  await assert.rejects(reply({ optionId: 'dawn' }), { code: 'not_found' });

  const second = await ask('Ask again.');
  await host.call('answerInquiry', { commandId: COMMAND, conversationId: 'c1', runId: second.sent.runId,
    requestId: second.inquiry.requestId, sourceDigest: second.inquiry.sourceDigest, action: 'cancel' });
  await host.runEvents(second.sent.runId);
  const [cancelled] = toolResults(JSON.parse(provider.requests().pop().body));
  assert.deepEqual(cancelled.output, { action: 'cancel', cancelled: true });
  assert.equal(JSON.stringify(cancelled.output), '{"action":"cancel","cancelled":true}');
  await host.close();
});

// What a run waits for from the person, and the person's answer to it.
const WAITING = [
  {
    what: 'a question',
    credentialRef: '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e6a',
    kind: 'inquiry.requested',
    plan: () => [{ name: 'ask_person', arguments: { question: 'Which harbour?' } }],
    answer: (host, runId, payload) => host.call('answerInquiry', { commandId: COMMAND, conversationId: 'c1', runId,
      requestId: payload.requestId, sourceDigest: payload.sourceDigest, action: 'answer', text: 'The north one' }),
    reached: (output) => assert.deepEqual(output, { action: 'answer', text: 'The north one' }),
  },
  {
    what: 'a confirmation',
    credentialRef: '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e6b',
    kind: 'effect.requested',
    prepare: async (host, data) => {
      const folder = join(data, 'harbours');
      mkdirSync(folder);
      writeFileSync(join(folder, 'north.md'), 'north\n');
      await host.call('requestDirectoryGrant', { conversationId: 'c1', path: folder, mode: 'read' });
      await host.call('setPermissionMode', { conversationId: 'c1', mode: 'ask' });
      return realpathSync(folder);
    },
    plan: (folder) => [{ name: 'directory_list', arguments: { path: folder } }],
    answer: (host, _runId, payload) => host.call('confirmEffect', { conversationId: 'c1', effectId: payload.effectId,
      approved: true }),
    reached: (output) => assert.equal(output.output, 'file\tnorth.md\n'),
  },
];

for (const waiting of WAITING) {
  test(`a view that subscribes while ${waiting.what} waits is told it after its snapshot, and answers it`,
    { skip }, async (t) => {
      const { provider, host, data, subscriptionId: first } = await session(t, waiting.credentialRef);
      const prepared = await waiting.prepare?.(host, data);
      provider.plan({ first: waiting.plan(prepared) });
      const sent = await send(host, 'Look it up.');
      const asked = await host.event((e) => e.kind === 'durable' && e.event.runId === sent.runId
        && e.event.kind === waiting.kind, waiting.what);
      const { subscriptionId: later } = await host.call('subscribe', { conversationId: 'c1' });
      assert.notEqual(later, first);
      const told = await host.event((e) => e.subscriptionId === later && e.kind === 'durable'
        && e.event.kind === waiting.kind, `${waiting.what} told again`);
      const own = host.events.filter((e) => e.subscriptionId === later);
      assert.equal(own[0].kind, 'snapshot');
      assert.equal(own[0].snapshot.runStates[sent.runId], 'awaiting_approval');
      assert.equal(own.indexOf(told), 1, 'right after the snapshot');
      assert.deepEqual(told.event.payload, asked.event.payload);
      assert.equal(told.event.seq, asked.event.seq);
      // The view that saw it first is not told twice.
      assert.equal(host.events.filter((e) => e.subscriptionId === first && e.kind === 'durable'
        && e.event.kind === waiting.kind).length, 1);

      await waiting.answer(host, sent.runId, told.event.payload);
      const events = await host.runEvents(sent.runId);
      assert.equal(events[events.length - 1].kind, 'run.completed');
      const [result] = toolResults(JSON.parse(provider.requests().pop().body));
      waiting.reached(result.output);
      // Answered, it is no longer told to a view that subscribes.
      const { subscriptionId: after } = await host.call('subscribe', { conversationId: 'c1' });
      await host.event((e) => e.subscriptionId === after && e.kind === 'snapshot', 'the last snapshot');
      await host.call('readHistory', { conversationId: 'c1', limit: 1 });
      assert.deepEqual(host.events.filter((e) => e.subscriptionId === after).map((e) => e.kind), ['snapshot']);
      await host.close();
    });
}

test('a view that subscribes while the answer streams is told it so far after its snapshot, then the rest once',
  { skip }, async (t) => {
    const { provider, host, subscriptionId: first } = await session(t, '7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e6c');
    const answer = 'Tide opens at dawn; tide closes at dusk.';
    // The answer's second half waits for the release file.
    provider.plan({ first: [], answer, holdRest: true });
    const sent = await send(host, 'Tell me of the tide.');
    const frames = (sid) => host.events.filter((e) => e.subscriptionId === sid && e.kind === 'live'
      && e.frame.runId === sent.runId).map((e) => e.frame);
    const begun = await host.event((e) => e.subscriptionId === first && e.kind === 'live', 'the first half');

    const { subscriptionId: later } = await host.call('subscribe', { conversationId: 'c1' });
    await host.event((e) => e.subscriptionId === later && e.kind === 'snapshot', 'the snapshot');
    // Whatever follows the snapshot was written with it, before this reply.
    await host.call('readHistory', { conversationId: 'c1', limit: 1 });
    const own = host.events.filter((e) => e.subscriptionId === later);
    assert.deepEqual(own.map((e) => e.kind), ['snapshot', 'live']);
    assert.equal(own[0].snapshot.runStates[sent.runId], 'running');
    assert.deepEqual(own[1].frame, begun.frame, 'the frame as first told, revision and all');

    writeFileSync(join(provider.dir, 'release'), '');
    const events = await host.runEvents(sent.runId);
    assert.equal(events[events.length - 1].kind, 'run.completed');
    for (const sid of [first, later]) {
      const told = frames(sid);
      assert.deepEqual(told.map((f) => f.revision), ['1', '2'], sid === first ? 'the first view' : 'the later view');
      assert.equal(told.map((f) => f.payload.text).join(''), answer);
    }
    assert.equal((await lastAnswer(host)).text, answer);
    await host.close();
  });
