// The worker modules of the runtime manifest: the host runs only the
// manifest of its own folder, a manifest off its fixed shape is refused
// whole, and an owner's worker hands back whole article projections only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { startHost } from './host-driver.mjs';

const runtime = process.env.OSTREL_RUNTIME_DIR;
const bundleUrl = pathToFileURL(join(runtime, '/')).href;
const { parseWorkerManifest, createWorkerService, WorkerManifestError } =
  await import(pathToFileURL(join(runtime, 'vesko-service.mjs')).href);
const { checkProjection } = await import(pathToFileURL(join(runtime, 'feed-owner-worker.mjs')).href);
const { extractArticle } = await import(pathToFileURL(join(runtime, 'feed-article-worker.mjs')).href);
const bundled = readFileSync(join(runtime, 'dsh-worker-module.yaml'), 'utf8');

test('the bundle\'s manifest lists the feed\'s and the web clipper\'s extractors with their owners', () => {
  const modules = parseWorkerManifest(bundled);
  assert.deepEqual([...modules.keys()], ['feed-article', 'web-capture']);
  assert.equal(modules.get('feed-article').owner, 'ostrel.feed');
  assert.equal(modules.get('feed-article').entry, 'feed-owner-worker.mjs');
  assert.equal(modules.get('web-capture').owner, 'ostrel.web-clipper');
  assert.equal(modules.get('web-capture').entry, 'ordinary-worker.mjs');
});

const module = (lines) => `version: 1\nmodules:\n${lines}`;
const good = '  - name: a\n    owner: o\n    entry: ordinary-worker.mjs\n    module: m.mjs\n    timeoutMs: 10\n    heapMb: 64\n';
test('a manifest off its shape is refused whole', () => {
  assert.equal(parseWorkerManifest(module(good)).size, 1);
  const cases = {
    'another version': `version: 2\nmodules:\n${good}`,
    'no modules': 'version: 1\nmodules:\n',
    'an entry that is not a worker entry': module(good.replace('ordinary-worker.mjs', 'vesko-host.mjs')),
    'a module outside the folder': module(good.replace('m.mjs', '../m.mjs')),
    'a missing bound': module(good.replace('    heapMb: 64\n', '')),
    'a key given twice': module(good.replace('    heapMb: 64\n', '    heapMb: 64\n    heapMb: 65\n')),
    'an unknown key': module(good.replace('    heapMb: 64\n', '    heapMb: 64\n    shell: yes\n')),
    'a name repeated': module(good + good),
    'a bound that is not a number': module(good.replace('timeoutMs: 10', 'timeoutMs: soon')),
    'a tab-indented member': module(good.replace('    owner', '\towner')),
    'a stray top-level key': `${module(good)}extra: 1\n`,
  };
  for (const [name, text] of Object.entries(cases)) {
    assert.throws(() => parseWorkerManifest(text), WorkerManifestError, name);
  }
});

test('a host given a runtime manifest that is not its own folder\'s exits with status 2', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'vesko-workers-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  copyFileSync(join(runtime, 'dsh-worker-module.yaml'), join(dir, 'dsh-worker-module.yaml'));
  const host = await startHost(t, { runtimeManifest: join(dir, 'dsh-worker-module.yaml') });
  assert.equal(await host.exited, 2);
});

test('a job runs its module from the manifest\'s entry; an unknown module or one without work fails', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'vesko-workers-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const html = '<html><head><title>Quay</title></head><body><article><p>' +
    'The quay reopens on Monday, after a winter of repairs, with a new wall. '.repeat(4) + '</p></article></body></html>';
  const workers = createWorkerService(join(runtime, 'dsh-worker-module.yaml'), bundleUrl);
  const url = 'https://quay.example/a';
  assert.deepEqual(JSON.parse(await workers.run('web-capture', { html, url })), extractArticle(html, url));
  assert.deepEqual(JSON.parse(await workers.run('feed-article', { html, url })), extractArticle(html, url));
  await assert.rejects(workers.run('no-such-module', { html, url }));
  // The example module, listed as a manifest of a new module would list it.
  const example = join(dir, 'example.yaml');
  writeFileSync(example, bundled.replace('module: web-capture-extractor-worker.mjs', 'module: example-worker.mjs'));
  assert.deepEqual(JSON.parse(await createWorkerService(example, bundleUrl).run('web-capture', { text: '一行\ntwo' })),
    { characters: 6, lines: 2 });
  // The graph provider is a file of the folder but no worker module.
  const path = join(dir, 'm.yaml');
  const text = bundled.replace('module: web-capture-extractor-worker.mjs', 'module: document-graph-provider.mjs');
  writeFileSync(path, text);
  await assert.rejects(createWorkerService(path, bundleUrl).run('web-capture', { html, url }), /no run export/);
});

test('the feed owner\'s worker lets only whole projections out', () => {
  const whole = extractArticle('<html><body><p>A short page, with a comma.</p></body></html>', 'https://a.example/');
  assert.deepEqual(checkProjection(whole), whole);
  const broken = {
    'not an object': null,
    'no content': { ...whole, contentHtml: null },
    'a title that is no text': { ...whole, title: 7 },
    'no images': { ...whole, images: undefined },
    'an image without its asset id': { ...whole, images: [{ url: 'https://a.example/i.png' }] },
  };
  for (const [name, value] of Object.entries(broken)) assert.throws(() => checkProjection(value), name);
});
