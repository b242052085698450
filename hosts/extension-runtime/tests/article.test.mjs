// The readable-article extractor on saved pages: a news article among its
// navigation, advertisements, share buttons, related links and comments,
// and a blog post with its menu, widgets and comments. The article's text
// and images are kept, in order and absolute; nothing else of the page is.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { assetIdFor, extractArticle, parseHtml } from '../feed-article-worker.mjs';

const page = (name) => readFileSync(new URL(`./pages/${name}`, import.meta.url), 'utf8');

function assertClean(html) {
  for (const banned of ['<script', '<style', '<form', '<button', '<iframe', 'onerror', 'javascript:', '<nav',
    '<aside', 'class=', 'style=']) {
    assert.ok(!html.includes(banned), `content holds ${banned}`);
  }
}

test('a news page gives its story without the page around it', () => {
  const article = extractArticle(page('harbour-news.html'), 'https://courier.example/news/local/harbour-wall');
  assert.equal(article.title, 'Harbour wall to be rebuilt after winter storms');
  assert.equal(article.siteName, 'The Coastal Courier');
  assert.equal(article.author, 'Mairi Campbell');
  assert.equal(article.language, 'en-GB');
  assert.equal(article.publishedAt, '2026-12-14T08:30:00Z');
  assert.match(article.excerpt, /^The council approved £4\.2m/);
  const html = article.contentHtml;
  assertClean(html);
  const kept = [
    'The council has approved £4.2 million', 'Councillors voted eleven to two', '“We cannot run a working harbour',
    'Fishermen count the cost', 'rubble core had been washed out', 'The wall was built in 1872',
    'Residents of Shore Street',
  ];
  let last = -1;
  for (const text of kept) {
    const at = html.indexOf(text);
    assert.ok(at > last, `"${text}" missing or out of order`);
    last = at;
  }
  for (const gone of ['We use cookies', 'Advertisement', 'SeaDog42', 'Most read', 'morning briefing', 'All rights',
    'Share on', 'Storm closes ferry', 'Subscribe', 'Post comment', 'dataLayer']) {
    assert.ok(!html.includes(gone), `content holds "${gone}"`);
  }
  // The headline is the title, not repeated in the body.
  assert.ok(!html.includes('<h2>Harbour wall to be rebuilt'));
  const url = 'https://courier.example/images/2026/12/harbour-breach.png';
  assert.deepEqual(article.images, [{ url, assetId: assetIdFor(url) }]);
  assert.ok(html.includes(`<img src="${url}" alt="The breach in the north harbour wall at low tide">`));
  assert.ok(html.includes('<figcaption>The breach in the north harbour wall at low tide. Photo: Courier staff</figcaption>'));
});

test('a blog post keeps its list and its relative image, in a page of widgets', () => {
  const article = extractArticle(page('slow-bread-blog.html'), 'https://backstube.example/2026/01/sauerteig-im-winter/');
  assert.equal(article.title, 'Sauerteig im Winter');
  assert.equal(article.language, 'de');
  assert.equal(article.author, 'Greta');
  assert.equal(article.publishedAt, '2026-01-09T17:04:00+01:00');
  assert.equal(article.siteName, null);
  assert.match(article.excerpt, /^Im Winter ist meine Küche/);
  const html = article.contentHtml;
  assertClean(html);
  assert.ok(html.includes('<li>350 g Wasser, 35 °C</li>'));
  assert.ok(html.includes('<h2>Weniger Anstellgut</h2>'));
  assert.ok(html.includes('bevor man den Ofen vorheizt – das ist mir'));
  for (const gone of ['Teilen mit', 'Neueste Beiträge', 'Ofenlicht hat bei mir', 'Stolz präsentiert', 'Über mich',
    'Veröffentlicht in']) {
    assert.ok(!html.includes(gone), `content holds "${gone}"`);
  }
  const url = 'https://backstube.example/2026/01/sauerteig-im-winter/images/anstellgut-glas.webp';
  assert.deepEqual(article.images, [{ url, assetId: assetIdFor(url) }]);
});

test('hostile markup leaves no active content, and the same page gives the same ids', () => {
  const hostile = '<html><body><article><h1>T</h1>' +
    '<p onclick="steal()">A paragraph long enough to be the article text, with commas, and more, words.</p>' +
    '<p><a href="javascript:alert(1)">a link</a> and <a href="/ok">another</a> in a long enough paragraph here.</p>' +
    '<img src="x" onerror="alert(2)"><img src="data:image/svg+xml;base64,PHN2Zz4=">' +
    '<script>alert(3)</script><iframe src="https://evil.example/"></iframe><p>&lt;script&gt; stays text</p>' +
    '</article></body></html>';
  const a = extractArticle(hostile, 'https://site.example/post');
  assertClean(a.contentHtml);
  assert.ok(a.contentHtml.includes('<a>a link</a>'));
  assert.ok(a.contentHtml.includes('<a href="https://site.example/ok">another</a>'));
  assert.ok(a.contentHtml.includes('&lt;script&gt; stays text'));
  assert.deepEqual(a.images.map((i) => i.url), ['https://site.example/x']);
  assert.deepEqual(extractArticle(hostile, 'https://site.example/post'), a);
});

test('the tokenizer survives broken markup', () => {
  const tree = parseHtml('<div><p>one<p>two</div></span><b>three<!-- x --> &amp; &#x1F600; &bogus;');
  const texts = [];
  const visit = (n) => n.children.forEach((c) => (typeof c === 'string' ? texts.push(c) : visit(c)));
  visit(tree);
  assert.deepEqual(texts, ['one', 'two', 'three', ' & \u{1F600} &bogus;']);
});

// Nesting depth drives no call depth and no repeated walk: a page of 20,000
// nested blocks overflowed the stack, and 2,000 took seconds (each level
// rebuilt the text below it, and stray end tags walked every open element).
test('deeply nested blocks give their article, at any depth', () => {
  const depth = 20000;
  const story = 'A paragraph deep inside the page, long enough, with commas, to be the story. '.repeat(3);
  const html = `<html><head><title>Deep</title></head><body>${'<div>'.repeat(depth)}` +
    `<p>${story}</p><p><a href="/more">more</a> ${story}</p>${'</b>'.repeat(depth)}${'</div>'.repeat(depth)}` +
    '</body></html>';
  const article = extractArticle(html, 'https://deep.example/a');
  assert.equal(article.title, 'Deep');
  assert.equal(article.contentHtml,
    `<p>${story}</p><p><a href="https://deep.example/more">more</a> ${story}</p>`);
  assert.equal(article.excerpt, escapeForExcerpt(story));
});

function escapeForExcerpt(text) {
  return text.replace(/\s+/g, ' ').trim().slice(0, 300);
}

// The projection text of one page from the worker the runtime host starts,
// or a failure after a minute (only a worker that never answers).
function extractInWorker(html, url) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('../feed-owner-worker.mjs', import.meta.url),
      { workerData: { entry: 'feed-owner', module: 'feed-article-worker.mjs', input: { html, url } } });
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error('no projection within a minute'));
    }, 60000);
    worker.once('message', (text) => {
      clearTimeout(timer);
      worker.terminate();
      resolve(JSON.parse(text));
    });
    worker.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

// A run of tags that never close made every '<' rescan the 64 KB after it:
// 10,000 of them took 3 to 20 s, these would take hours. A page that ends
// inside a tag ends there, as browsers read it; what came before is kept.
test('a page ending in a run of unclosed tags gives its article at once', async () => {
  const url = 'https://courier.example/news/local/harbour-wall';
  const whole = extractArticle(page('harbour-news.html'), url);
  for (const tail of ['<a ', '<meta content="']) {
    const article = await extractInWorker(page('harbour-news.html') + tail.repeat(50000), url);
    assert.deepEqual(article, whole, tail);
  }
});
