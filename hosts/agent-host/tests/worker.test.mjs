// The agent's pure logic: a byte-stable bootstrap, valid error objects, and a
// "model.open" payload whose digests match what it carries.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  TABLE_TOOLS, TOOLS, bootstrapPayload, callArguments, chunkText, collectToolCalls, contextOutput, contextRequest,
  errorObject, insideRoot, modelOpenPayload, offeredTools, sha256Hex, canonicalJson, sourceCandidate, tableRootRef,
  turnPrompt,
} from '../worker.mjs';

test('the bootstrap is the same bytes every time and registers only allowed statements', () => {
  const first = canonicalJson(bootstrapPayload());
  assert.equal(canonicalJson(bootstrapPayload()), first);
  const payload = bootstrapPayload();
  assert.ok(payload.schema.length > 0);
  for (const entry of payload.schema) assert.match(entry, /^CREATE TABLE /);
  const ids = new Set();
  for (const { id, sql, kind } of payload.statements) {
    assert.ok(!ids.has(id), id);
    ids.add(id);
    assert.match(sql, kind === 'query' ? /^SELECT / : /^(INSERT|UPDATE|DELETE) /);
    assert.ok(!sql.includes(';'), id);
  }
});

test('error objects carry exactly the four members and a known code', () => {
  const error = errorObject('not_found');
  assert.deepEqual(Object.keys(error).sort(), ['code', 'details', 'message', 'retryable']);
  assert.equal(errorObject('teapot').code, 'internal_error');
});

test('a model.open payload names its empty catalog and digests itself', () => {
  const payload = modelOpenPayload({
    runId: '5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01',
    binding: { kind: 'service' },
    history: [{ role: 'user', text: 'hi' }, { role: 'assistant', text: '' }, { role: 'user', text: 'again' }],
    now: 1000,
  });
  assert.equal(payload.toolCatalogRevision, sha256Hex('[]'));
  assert.equal(payload.deadline, 601_000);
  assert.deepEqual(payload.messages.map((m) => m.parts[0].text), ['hi', 'again']);
  const { payloadDigest, ...rest } = payload;
  assert.equal(payloadDigest, sha256Hex(canonicalJson(rest)));
  assert.equal(chunkText({ choices: [{ delta: { content: 'a' } }, { delta: { content: 'b' } }] }), 'ab');
  assert.equal(chunkText({ choices: [] }), '');
});

test('a turn offers the context tools for context, the folder tools for grants and search when configured, digested in order', () => {
  // A question to the person is always offered, last.
  assert.deepEqual(offeredTools({ hasContext: false, hasGrants: false }).map((t) => t.name), ['ask_person']);
  assert.deepEqual(offeredTools({ hasContext: true, hasGrants: false }).map((t) => t.name),
    ['context_read', 'context_enumerate', 'context_read_object', 'ask_person']);
  const folderTools = ['directory_list', 'directory_glob', 'directory_grep', 'file_read', 'file_exists', 'file_write',
    'file_save', 'html_to_pdf'];
  assert.deepEqual(offeredTools({ hasContext: false, hasGrants: true }).map((t) => t.name), [...folderTools, 'ask_person']);
  // Web search comes with a configured search service only.
  assert.deepEqual(offeredTools({ hasContext: false, hasGrants: false, hasSearch: true }).map((t) => t.name),
    ['web_search', 'ask_person']);
  // The feed tools come with a feed item among the context sources.
  assert.deepEqual(offeredTools({ hasContext: true, hasGrants: false, hasFeed: true }).map((t) => t.name),
    ['context_read', 'context_enumerate', 'context_read_object', 'feed_read', 'feed_refresh', 'feed_triage',
      'feed_capture', 'ask_person']);
  // The document task comes with a task document among the context sources.
  assert.deepEqual(offeredTools({ hasContext: true, hasGrants: false, hasDocument: true }).map((t) => t.name),
    ['context_read', 'context_enumerate', 'context_read_object', 'document_task', 'ask_person']);
  // The craft tool comes with the craft skill.
  assert.deepEqual(offeredTools({ hasContext: false, hasGrants: false, hasCraft: true }).map((t) => t.name),
    ['craft_page', 'ask_person']);
  const tools = offeredTools({ hasContext: true, hasGrants: true, hasFeed: true, hasSearch: true, hasDocument: true,
    hasCraft: true });
  assert.deepEqual(tools.map((t) => t.name), TOOLS.map((t) => t.name));
  for (const tool of tools) {
    assert.match(tool.name, /^[A-Za-z0-9_-]{1,64}$/);
    assert.deepEqual(Object.keys(tool).sort(), ['description', 'name', 'schema', 'version']);
    assert.equal(tool.schema.additionalProperties, false);
  }
  const payload = modelOpenPayload({
    runId: '5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01', binding: { kind: 'service' },
    history: [{ role: 'user', text: 'hi' }], tools,
    turn: [{ role: 'tool', parts: [{ kind: 'toolResult', toolCallId: 'c', output: {}, untrusted: true }] }],
  });
  assert.deepEqual(payload.tools, tools.map((t) => t.name));
  // Keys sorted at every level, as the native host digests the catalog.
  assert.equal(payload.toolCatalogRevision, sha256Hex(canonicalJson(tools)));
  assert.notEqual(payload.toolCatalogRevision, sha256Hex(JSON.stringify(tools)));
  assert.equal(payload.messages.length, 2);
  assert.equal(payload.messages[1].role, 'tool');
});

test('streamed tool calls are merged by index, their arguments joined', () => {
  const calls = new Map();
  collectToolCalls(calls, { choices: [{ delta: { tool_calls: [
    { index: 0, id: 'a', function: { name: 'context_read', arguments: '{"candi' } },
    { index: 1, id: 'b', function: { name: 'directory_list', arguments: '' } }] } }] });
  collectToolCalls(calls, { choices: [{ delta: { tool_calls: [
    { index: 0, function: { arguments: 'dateId":"x"}' } },
    { index: 1, function: { arguments: '{"path":"/p"}' } }] } }] });
  collectToolCalls(calls, { choices: [{ delta: { content: 'text only' } }] });
  assert.deepEqual([...calls.values()].map((c) => [c.id, c.name, callArguments(c)]), [
    ['a', 'context_read', { candidateId: 'x' }],
    ['b', 'directory_list', { path: '/p' }],
  ]);
  assert.equal(callArguments({ arguments: '[1]' }), null);
  assert.equal(callArguments({ arguments: '{"a":' }), null);
  assert.deepEqual(callArguments({ arguments: '' }), {});
});

test('a path is inside a granted root only name by name, never through ".."', () => {
  const cases = [
    ['/home/u/work', '/home/u/work', true],
    ['/home/u/work', '/home/u/work/a/b.md', true],
    ['/home/u/work', '/home/u/work/./a', true],
    ['/home/u/work', '/home/u/work/', true],
    ['/home/u/work', '/home/u/workshop', false],
    ['/home/u/work', '/home/u', false],
    ['/home/u/work', '/home/u/work/../other', false],
    ['/home/u/work', 'home/u/work/a', false],
    ['/home/u/work', '/home/u/work/a\0b', false],
    ['/home/u/work', 42, false],
  ];
  for (const [root, path, inside] of cases) assert.equal(insideRoot(root, path), inside, `${root} ${path}`);
});

test('a published source gets one candidate per publication and activation', () => {
  const publication = {
    surface: 'knowledge', rootRef: 'r1', objectRef: 'o1', parentRef: null, kind: 'document', paneRef: 'p',
    title: 'a.md', text: '', complete: true,
  };
  const first = sourceCandidate(publication, 'knowledge-embedded/v1');
  assert.deepEqual(Object.keys(first).sort(), ['candidateId', 'handleRef', 'kind', 'objectRef', 'origin',
    'ownerRef', 'paneRef', 'rootRef', 'sourceRevision', 'title']);
  assert.equal(first.ownerRef, 'knowledge');
  assert.equal(first.origin, 'automatic');
  assert.equal(first.candidateId, first.handleRef);
  assert.deepEqual(sourceCandidate({ ...publication }, 'knowledge-embedded/v1'), first);
  assert.notEqual(sourceCandidate(publication, 'other').candidateId, first.candidateId);
  assert.notEqual(sourceCandidate({ ...publication, objectRef: 'o2' }, 'knowledge-embedded/v1').candidateId,
    first.candidateId);
  assert.equal(sourceCandidate({ ...publication, origin: 'explicit' }, 'x').origin, 'explicit');
  const prompt = turnPrompt([first], [{ canonicalRoot: '/work', mode: 'read' }]);
  assert.ok(prompt.includes(`candidateId ${first.candidateId}: document "a.md"`), prompt);
  assert.ok(prompt.includes('/work (read)'), prompt);
});

test('a context read keeps its bytes: name, text, complete, and the revision only when the owner named one', () => {
  const cases = [
    [['context_read', { binary: { bytes: [104, 105], name: 'a.md' }, complete: true }],
      '{"name":"a.md","text":"hi","complete":true}'],
    [['context_read', { binary: { bytes: [104, 105], name: 'a.md' }, sourceRevision: '5:2' }],
      '{"name":"a.md","text":"hi","complete":false,"revision":"5:2"}'],
    [['context_read', { binary: { bytes: [104, 105] }, complete: true, sourceRevision: 7 }],
      '{"text":"hi","complete":true}'],
    [['context_read_object', { text: '行', complete: true, sourceRevision: '1:1' }, 'record', 'r'],
      '{"name":"r","text":"行","complete":true,"revision":"1:1"}'],
  ];
  for (const [args, text] of cases) assert.equal(JSON.stringify(contextOutput(...args)), text);
});

test('owner answers become what the model reads', () => {
  const read = contextOutput('context_read', { binary: { bytes: [...Buffer.from('héllo')], name: 'a.md' }, complete: true });
  assert.deepEqual(read, { name: 'a.md', text: 'héllo', complete: true });
  const object = contextOutput('context_read_object', {
    binary: { bytes: [104, 105], name: 'n/b.md' }, complete: true, identity: {}, sourceRevision: '5:2',
  });
  assert.deepEqual(object, { name: 'n/b.md', text: 'hi', complete: true, revision: '5:2' });
  assert.deepEqual(contextOutput('context_read', { complete: true }), { error: 'source_unavailable' });
  // A PDF's bytes are no text: the text the UI extracted and published is
  // read instead, and without one the read is refused rather than noise.
  const pdf = { binary: { bytes: [...Buffer.from('%PDF-1.6\n'), 0xe4, 0xfc, 0x00, 0xff], name: 'r.pdf' }, complete: true };
  assert.deepEqual(contextOutput('context_read', pdf, 'document', 'r.pdf', '第七号灯塔在北岸\n'),
    { name: 'r.pdf', text: '第七号灯塔在北岸\n', complete: true });
  assert.deepEqual(contextOutput('context_read', pdf, 'document', 'r.pdf'), { error: 'source_text_unavailable' });
  const page = contextOutput('context_enumerate', {
    nextCursor: '{"offset":128}', truncated: true,
    objects: [{ identity: { kind: 'document', objectRef: 's1', ownerRef: 'knowledge', rootRef: 'r' }, revision: '1:1', title: 'a.md' }],
  });
  assert.deepEqual(page, { documents: [{ objectRef: 's1', title: 'a.md', revision: '1:1' }], nextCursor: '{"offset":128}', truncated: true });
  assert.deepEqual(contextOutput('context_enumerate', { nextCursor: null, objects: [], truncated: false }),
    { documents: [], nextCursor: null, truncated: false });
});

test('a table in the context adds the aggregate tool after the others', () => {
  const names = (flags) => offeredTools(flags).map((t) => t.name);
  assert.deepEqual(names({ hasContext: true, hasGrants: false, hasTables: true }),
    ['context_read', 'context_enumerate', 'context_read_object', 'ask_person', 'context_aggregate']);
  assert.deepEqual(names({ hasContext: true, hasGrants: true, hasTables: true, hasFeed: true, hasSearch: true,
    hasDocument: true, hasCraft: true }),
    [...TOOLS, ...TABLE_TOOLS].map((t) => t.name));
  assert.ok(!names({ hasContext: true, hasGrants: true }).includes('context_aggregate'));
  for (const tool of TABLE_TOOLS) {
    assert.match(tool.name, /^[A-Za-z0-9_-]{1,64}$/);
    assert.equal(tool.schema.additionalProperties, false);
  }
});

test('each context tool asks the owner for what its source kind allows', () => {
  const source = (kind, extra = {}) => ({
    surface: kind === 'table' || kind === 'record' ? 'worktable' : 'knowledge', rootRef: 'd1', objectRef: 'o1',
    parentRef: kind === 'record' ? 't1' : null, kind, paneRef: 'p', title: 'T', text: '', complete: true, ...extra,
  });
  const cases = [
    ['context_read', 'document', {}, { operation: 'read' }],
    ['context_read', 'record', {}, { operation: 'read' }],
    ['context_read', 'table', {}, { error: 'scope_denied' }],
    ['context_read', 'vault', {}, { error: 'scope_denied' }],
    ['context_enumerate', 'table', {}, { operation: 'enumerate', object: {} }],
    ['context_enumerate', 'table', { cursor: '{"offset":128,"revision":"3"}' },
      { operation: 'enumerate', object: { cursor: '{"offset":128,"revision":"3"}' } }],
    ['context_enumerate', 'folder', { cursor: 7 }, { operation: 'enumerate', object: {} }],
    ['context_enumerate', 'record', {}, { error: 'scope_denied' }],
    ['context_read_object', 'table', { objectRef: 'r1', revision: '3' }, {
      operation: 'readObject',
      object: { identity: { kind: 'record', objectRef: 'r1', ownerRef: 'dataset', rootRef: '["d1","o1"]' }, revision: '3' },
    }],
    ['context_read_object', 'vault', { objectRef: 's1', revision: '1:1' }, {
      operation: 'readObject',
      object: { identity: { kind: 'document', objectRef: 's1', ownerRef: 'knowledge', rootRef: 'd1' }, revision: '1:1' },
    }],
    ['context_read_object', 'record', { objectRef: 'r1', revision: '3' }, { error: 'scope_denied' }],
    ['context_aggregate', 'table', { operation: 'sum', field: 'f1', excluded: ['r2'] },
      { operation: 'aggregate', object: { aggregate: { operation: 'sum', excluded: ['r2'], field: 'f1' } } }],
    ['context_aggregate', 'table', { operation: 'count' },
      { operation: 'aggregate', object: { aggregate: { operation: 'count', excluded: [] } } }],
    ['context_aggregate', 'table', { operation: 'count', excluded: 'r2' }, { error: 'protocol_error' }],
    ['context_aggregate', 'record', { operation: 'count' }, { error: 'scope_denied' }],
    ['context_aggregate', 'vault', { operation: 'count' }, { error: 'scope_denied' }],
    ['context_other', 'table', {}, { error: 'not_found' }],
  ];
  for (const [tool, kind, args, expected] of cases) {
    assert.deepEqual(contextRequest(tool, source(kind), args), expected, `${tool} on ${kind}`);
  }
  // The root of a record identity is the desktop's compact form, escapes and all.
  assert.equal(tableRootRef({ rootRef: 'd"1', objectRef: '表\n' }), '["d\\"1","表\\n"]');
});

test('dataset answers become records, record texts and aggregates', () => {
  const text = '[{"field":"名称","value":"甲"},{"field":"密码","value":"[redacted]"}]';
  assert.deepEqual(contextOutput('context_read', { complete: true, text }, 'record', '甲'),
    { name: '甲', text, complete: true });
  assert.deepEqual(contextOutput('context_read_object', {
    complete: false, sourceRevision: '4',
    identity: { kind: 'record', objectRef: 'r1', ownerRef: 'dataset', rootRef: '["d1","o1"]' },
    segments: [{ segmentRef: 'record', text, sourceRevision: '4' }],
  }, 'table', '任务'), { name: '任务', text, complete: false, revision: '4' });
  assert.deepEqual(contextOutput('context_read', { complete: true }, 'record'), { error: 'source_unavailable' });
  const page = contextOutput('context_enumerate', {
    nextCursor: null, truncated: false,
    objects: [{ identity: { kind: 'record', objectRef: 'r1', ownerRef: 'dataset', rootRef: '["d1","o1"]' }, revision: '4', title: 'r1' }],
  }, 'table');
  assert.deepEqual(page, { records: [{ objectRef: 'r1', title: 'r1', revision: '4' }], nextCursor: null, truncated: false });
  assert.deepEqual(contextOutput('context_aggregate', { revision: '4', rows: 12, numericRows: 2, value: 3.5 }, 'table'),
    { rows: 12, numericRows: 2, value: 3.5, revision: '4' });
  assert.deepEqual(contextOutput('context_aggregate', null, 'table'), { error: 'source_unavailable' });
});
