// The official packages of the runtime folder as the host reads them: the
// six document skills activate, the document graph answers a note's links
// and backlinks, the web clipper extracts pages and keeps its settings, and
// the application surfaces and account management report their state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, ready, startHost } from './host-driver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const runtime = process.env.OSTREL_RUNTIME_DIR;
const SKILLS = ['proofread', 'format', 'template', 'conversion', 'translation', 'rewrite'].map((n) => `tabra-${n}`);
const graphRoot = ['graph', join(runtime, 'document-graph')];

let keys = 0;
const act = (host, type, extensionId) => {
  const key = `k${(keys += 1)}`;
  return host.request('action', { action: { type, extensionId, idempotencyKey: key } }, key);
};

function tempDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'vesko-packages-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('each document skill is an application that activates, and its instructions say what to answer', async (t) => {
  const host = await startHost(t, { roots: SKILLS });
  await ready(host);
  const before = check(await host.request('snapshot')).result;
  for (const name of SKILLS) {
    const manifest = JSON.parse(readFileSync(join(runtime, name, 'manifest.json'), 'utf8'));
    const listed = before.applications.find((a) => a.packageId === manifest.packageId);
    assert.ok(listed, name);
    assert.equal(listed.surfaceId, name);
    assert.equal(listed.activeTuple, undefined);
    const enabled = check(await act(host, 'enable', manifest.packageId)).result;
    const app = enabled.applications.find((a) => a.packageId === manifest.packageId);
    assert.equal(app.activeTuple.bindingGeneration, 1, name);
    const manifestDigest = 'sha256:' + createHash('sha256').update(readFileSync(join(runtime, name, 'manifest.json'))).digest('hex');
    assert.equal(app.activeTuple.sourceDigest, manifestDigest);
    const skill = readFileSync(join(runtime, name, 'SKILL.md'), 'utf8');
    assert.match(skill, new RegExp(`^---\\nname: ${name}\\n`));
    for (const section of ['## What you do', '## Output', '## Checks a result must pass']) assert.ok(skill.includes(section), `${name}: ${section}`);
    assert.match(skill, /Answer with the whole [a-z -]+ document/);
  }
});

test('a skill whose instructions are missing or name another skill is not offered', async (t) => {
  const dir = tempDir(t);
  const cases = [
    ['missing', (root) => rmSync(join(root, 'SKILL.md'))],
    ['renamed', (root) => writeFileSync(join(root, 'SKILL.md'), '---\nname: tabra-other\n---\n# x\n')],
    ['no front matter', (root) => writeFileSync(join(root, 'SKILL.md'), '# Proofread\n')],
    ['front matter only', (root) => writeFileSync(join(root, 'SKILL.md'), '---\nname: tabra-proofread\n---\n')],
  ];
  const roots = cases.map(([label, spoil], i) => {
    const root = join(dir, `case${i}`);
    cpSync(join(runtime, 'tabra-proofread'), root, { recursive: true });
    spoil(root);
    return [`tabra-proofread-${i}`, root];
  });
  const host = await startHost(t, { roots });
  await ready(host);
  const { applications } = check(await host.request('snapshot')).result;
  assert.equal(applications.find((a) => a.packageId === 'ostrel.tabra-proofread'), undefined,
    cases.map(([label]) => label).join(', '));
});

// A vault of notes around "hub.md": 5 notes it links to (one through a
// Markdown link, one by path) and 3 that link to it; the rest is noise a
// graph must not show at depth 1.
const VAULT = [
  ['hub.md', '# Hub\n[[alpha]] and [[beta|the second]] and [[topics/gamma]]\n[delta](notes/delta.md) [[epsilon#part]]\n`[[in-code]]`\n```\n[[fenced]]\n```\n'],
  ['alpha.md', 'no links back'],
  ['beta.md', '[[hub]]'],
  ['topics/gamma.md', 'Gamma links to [[far]]'],
  ['notes/delta.md', 'Delta'],
  ['epsilon.md', 'Epsilon'],
  ['r1.md', 'see [[hub]]'],
  ['deep/r2.md', 'see [hub](../hub.md)'],
  ['r3.md', 'see [[HUB]]'],
  ['far.md', '[[alpha]]'],
  ['in-code.md', ''],
  ['fenced.md', ''],
];

test('the graph of a note with five links and three backlinks shows all eight, and a step further shows more', async (t) => {
  const host = await startHost(t, { roots: [graphRoot] });
  await ready(host);
  const observe = (input) => host.request('surface.observe', { surfaceId: 'document-graph', recentId: 'vault-1', ...input });
  assert.deepEqual(check(await observe({ notes: [] })).error, { code: 'document_graph_inactive' });
  check(await act(host, 'enable', 'ostrel.document-graph'));
  // Filled in two batches, as a person's vault is.
  const notes = VAULT.map(([relPath, text]) => ({ relPath, text }));
  assert.equal(check(await observe({ reset: true, notes: notes.slice(0, 6) })).result.notes, 6);
  const graph = check(await observe({ notes: notes.slice(6), focus: 'hub.md' })).result;
  assert.deepEqual(graph.links.sort(), ['alpha.md', 'beta.md', 'epsilon.md', 'notes/delta.md', 'topics/gamma.md']);
  assert.deepEqual(graph.backlinks, ['beta.md', 'deep/r2.md', 'r1.md', 'r3.md']);
  const shown = graph.nodes.filter((n) => n.distance === 1).map((n) => n.id).sort();
  assert.deepEqual(shown, ['alpha.md', 'beta.md', 'deep/r2.md', 'epsilon.md', 'notes/delta.md', 'r1.md', 'r3.md', 'topics/gamma.md']);
  assert.ok(graph.edges.some((e) => e.from === 'hub.md' && e.to === 'beta.md'));
  assert.ok(graph.edges.some((e) => e.from === 'beta.md' && e.to === 'hub.md'));
  const wider = check(await observe({ focus: 'hub.md', depth: 2 })).result;
  assert.deepEqual(wider.nodes.filter((n) => n.distance === 2).map((n) => n.id), ['far.md']);
  // A note taken out leaves its links; one that names no note shows unresolved.
  check(await observe({ notes: [{ relPath: 'r1.md', text: null }, { relPath: 'alpha.md', text: '[[nowhere]]' }] }));
  const after = check(await observe({ focus: 'alpha.md' })).result;
  assert.deepEqual(after.nodes.find((n) => !n.resolved), { id: 'unresolved:nowhere', relPath: null, distance: 1, resolved: false, label: 'nowhere' });
  assert.deepEqual(check(await observe({ focus: 'hub.md' })).result.backlinks, ['beta.md', 'deep/r2.md', 'r3.md']);
  for (const bad of [{ focus: 'gone.md' }, { focus: 'hub.md', depth: 9 }, { notes: [{ relPath: 'x.md', text: 3 }] }, { recentId: '' }]) {
    const reply = check(await observe(bad));
    assert.ok(reply.error, JSON.stringify(bad));
  }
});

test('a web clip is extracted by the web clipper alone, as the feed would extract the same page', async (t) => {
  const host = await startHost(t, { roots: ['web-clipper'] });
  await ready(host);
  const page = readFileSync(join(here, 'pages', 'harbour-news.html'), 'utf8');
  const bytes = Buffer.from(page, 'utf8');
  const digest = createHash('sha256').update(bytes).digest('hex');
  const url = 'https://courier.example/news/harbour';
  const run = async (id) => {
    check(await host.request('feed.extract.start', { id, url, size: bytes.length }));
    check(await host.request('feed.extract.chunk', { id, offset: 0, text: page }));
    check(await host.request('feed.extract.finish', { id, digest }));
    const piece = check(await host.request('feed.extract.read', { id, index: 0 })).result;
    assert.equal(piece.hasMore, false);
    return JSON.parse(piece.text);
  };
  const start = { id: 'preview-1', url, size: bytes.length };
  assert.deepEqual(check(await host.request('feed.extract.start', start)).error, { code: 'feed_extract_unavailable' });
  check(await act(host, 'enable', 'ostrel.web-clipper'));
  // The clipper admits its own extractions only, never a feed's.
  assert.deepEqual(check(await host.request('feed.extract.start', { ...start, id: 'signal-1' })).error,
    { code: 'feed_extract_unavailable' });
  const clip = await run('preview-1');
  assert.equal(clip.title, 'Harbour wall to be rebuilt after winter storms');
  assert.equal(clip.images[0].url, 'https://courier.example/images/2026/12/harbour-breach.png');
  const { extractArticle } = await import(join(runtime, 'feed-article-worker.mjs'));
  assert.deepEqual(clip, extractArticle(page, url));
});

test('the web clipper keeps its default vault across runs and only while it is active', async (t) => {
  const dataDir = tempDir(t);
  const first = await startHost(t, { roots: ['web-clipper'], dataDir });
  await ready(first);
  assert.deepEqual(check(await first.request('capture.read', {})).error, { code: 'web_clipper_inactive' });
  check(await act(first, 'enable', 'ostrel.web-clipper'));
  assert.deepEqual(check(await first.request('capture.read', {})).result, { settings: { targetRecentId: null } });
  for (const bad of [{}, { settings: { targetRecentId: '' } }, { settings: { targetRecentId: 7 } }, { settings: [] }]) {
    assert.deepEqual(check(await first.request('capture.commit', { ...bad, idempotencyKey: 'x' }, JSON.stringify(bad))).error,
      { code: 'web_clipper_settings_invalid' }, JSON.stringify(bad));
  }
  const saved = { settings: { targetRecentId: 'recent-7' }, idempotencyKey: 's1' };
  assert.deepEqual(check(await first.request('capture.commit', saved, 's1')).result, { settings: { targetRecentId: 'recent-7' } });
  first.child.kill('SIGKILL');
  await first.exited;
  const second = await startHost(t, { roots: ['web-clipper'], dataDir });
  await ready(second);
  check(await act(second, 'enable', 'ostrel.web-clipper'));
  assert.deepEqual(check(await second.request('capture.read', {})).result, { settings: { targetRecentId: 'recent-7' } });
  check(await second.request('capture.cleanup', {}));
  assert.deepEqual(check(await second.request('capture.read', {})).result, { settings: { targetRecentId: null } });
});

test('a 随手记 draft is opened, kept through a restart, listed, previewed and cleaned up; stale and bad requests are refused', async (t) => {
  const dataDir = tempDir(t);
  const first = await startHost(t, { dataDir });
  await ready(first);
  const opened = check(await first.request('note.open', { recentId: 'recent-1' })).result.note;
  assert.equal(opened.revision, 0);
  assert.equal(opened.text, '');
  const other = check(await first.request('note.open', { recentId: 'recent-2' })).result.note;
  check(await first.request('note.update', { noteId: other.noteId, revision: 0, text: '别的库里的草稿' }));
  const updated = check(await first.request('note.update', { noteId: opened.noteId, revision: 0, text: '潮汐表\n第二行' })).result.note;
  assert.equal(updated.revision, 1);
  // The revision the caller saw is no longer the draft's.
  assert.deepEqual(check(await first.request('note.update', { noteId: opened.noteId, revision: 0, text: 'x' })).error,
    { code: 'note_revision_conflict' });
  for (const [method, input, code] of [
    ['note.update', { noteId: opened.noteId, revision: 1, text: 'a'.repeat(65537) }, 'note_too_large'],
    ['note.update', { noteId: 'not-an-id', revision: 1, text: 'a' }, 'note_request_invalid'],
    ['note.update', { noteId: opened.noteId, revision: -1, text: 'a' }, 'note_request_invalid'],
    ['note.update', { noteId: opened.noteId, revision: 1, text: ['a'] }, 'note_request_invalid'],
    ['note.open', { noteId: '9b2f8c1e-5d4a-4e3b-8a7c-1f2e3d4c5b6a' }, 'note_not_found'],
    ['note.open', { recentId: 'recent-1', text: 'a'.repeat(65537) }, 'note_too_large'],
    ['note.close', { noteId: opened.noteId, disposition: 'kept' }, 'note_request_invalid'],
    ['capture.preview', { captureId: '9b2f8c1e-5d4a-4e3b-8a7c-1f2e3d4c5b6a' }, 'capture_not_found'],
    ['capture.cleanup', { captureIds: [] }, 'note_request_invalid'],
  ]) {
    assert.deepEqual(check(await first.request(method, input)).error, { code }, `${method} ${code}`);
  }
  first.child.kill('SIGKILL');
  await first.exited;

  const second = await startHost(t, { dataDir });
  await ready(second);
  const listed = check(await second.request('capture.list', { recentId: 'recent-1' })).result.captures;
  assert.deepEqual(listed.map((c) => [c.captureId, c.preview]), [[opened.noteId, '潮汐表\n第二行']]);
  assert.equal(check(await second.request('capture.list', {})).result.captures.length, 2);
  const preview = check(await second.request('capture.preview', { captureId: opened.noteId })).result.capture;
  assert.equal(preview.text, '潮汐表\n第二行');
  assert.equal(preview.title, '潮汐表');
  assert.equal(preview.lines, 2);
  // Reopened, it goes on from the revision kept; closed, it is no capture any more.
  const again = check(await second.request('note.open', { noteId: opened.noteId })).result.note;
  assert.equal(again.revision, 1);
  assert.deepEqual(check(await second.request('note.close', { noteId: opened.noteId, revision: 1, disposition: 'saved' })).result,
    { closed: true, noteId: opened.noteId, disposition: 'saved' });
  assert.deepEqual(check(await second.request('capture.list', { recentId: 'recent-1' })).result.captures, []);
  assert.deepEqual(check(await second.request('capture.cleanup', { captureIds: [other.noteId, other.noteId] })).result, { removed: 1 });
  assert.deepEqual(check(await second.request('capture.list', {})).result.captures, []);
  assert.deepEqual(readdirSync(join(dataDir, 'quick-notes-v1')), []);
  // Without drafts named, the cleanup is the web clipper's, which must be active.
  assert.deepEqual(check(await second.request('capture.cleanup', {})).error, { code: 'web_clipper_inactive' });
});

test('each surface reports the activation of its own application', async (t) => {
  const host = await startHost(t);
  await ready(host);
  for (const surfaceId of ['note', 'reader', 'worktable', 'feed']) {
    const idle = check(await host.request('surface.observe', { surfaceId })).result;
    assert.deepEqual([idle.state, idle.activeTuple, idle.packageId], ['inactive', null, `ostrel.${surfaceId}`]);
    const enabled = check(await act(host, 'enable', `ostrel.${surfaceId}`)).result;
    const tuple = enabled.applications.find((a) => a.surfaceId === surfaceId).activeTuple;
    const active = check(await host.request('surface.observe', { surfaceId })).result;
    assert.equal(active.state, 'active');
    assert.deepEqual(active.activeTuple, tuple);
  }
  assert.deepEqual(check(await host.request('surface.observe', { surfaceId: 'elsewhere' })).error, { code: 'surface_unknown' });
});

test('account management offers its operations only in a run with a valid account configuration', async (t) => {
  const cases = [[{ OSTREL_ENVIRONMENT: 'production' }, true], [{}, false], [{ OSTREL_ENVIRONMENT: 'staging' }, false]];
  for (const [env, available] of cases) {
    const host = await startHost(t, { roots: ['account-management'], env });
    await ready(host);
    const observe = () => host.request('surface.observe', { surfaceId: 'account-management' });
    assert.deepEqual(check(await observe()).error, { code: 'account_management_inactive' });
    check(await act(host, 'enable', 'ostrel.account-management'));
    const surface = check(await observe()).result;
    assert.equal(surface.available, available, JSON.stringify(env));
    assert.deepEqual(surface.operations, available ? ['sign-in', 'profile', 'sign-out'] : []);
  }
});

test('press and the three craft skills activate by contribution, their templates are the ones press lists', async (t) => {
  const OPTIONAL = ['press', 'craft', 'craft-wechat', 'craft-xiaohongshu'];
  const host = await startHost(t, { roots: OPTIONAL });
  await ready(host);
  for (const name of OPTIONAL) {
    const manifest = JSON.parse(readFileSync(join(runtime, name, 'manifest.json'), 'utf8'));
    const enabled = check(await act(host, 'enable', manifest.contributionId)).result;
    const app = enabled.applications.find((a) => a.contributionId === manifest.contributionId);
    assert.equal(app.activeTuple.bindingGeneration, 1, name);
    const skill = readFileSync(join(runtime, name, 'SKILL.md'), 'utf8');
    for (const section of ['## What you do', '## Output', '## Checks a result must pass']) assert.ok(skill.includes(section), `${name}: ${section}`);
  }
  const resources = JSON.parse(readFileSync(join(runtime, 'press', 'resources.json'), 'utf8'));
  for (const entry of resources.templates) {
    const template = JSON.parse(readFileSync(join(runtime, entry.file), 'utf8'));
    assert.equal(template.id, entry.id);
    const manifest = JSON.parse(readFileSync(join(runtime, entry.skill, 'manifest.json'), 'utf8'));
    assert.deepEqual(manifest.resources, [entry.file.slice(entry.skill.length + 1)]);
    assert.ok(readFileSync(join(runtime, entry.skill, 'SKILL.md'), 'utf8').includes(`"${entry.id}"`));
  }
});
