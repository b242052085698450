// A bounded mutation fuzz run of the readable-article extractor. Not part of
// the tests: it mutates the saved pages the tests use (bytes, characters and
// whole tags), extracts each in a worker thread under a time and heap bound,
// and keeps every input that throws, breaks the output's allowlist, exceeds
// the time bound (a hang) or kills the worker (a crash).
//
//   node hosts/extension-runtime/fuzz/article-fuzz.mjs [--seconds 180] [--out DIR]
//        [--seed N] [--timeout-ms 5000]
//   node hosts/extension-runtime/fuzz/article-fuzz.mjs --replay FILE...
//
// Findings land in DIR/{throws,unsafe,hangs,crashes}; the summary counts the
// executions. The extractor has no refusals of its own, so every throw counts.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { isMainThread, parentPort, Worker } from 'node:worker_threads';

import { extractArticle } from '../feed-article-worker.mjs';

const PAGES = new URL('../tests/pages/', import.meta.url);
const URL_OF_PAGE = 'https://fuzz.example/section/page.html';
// The extraction host's own heap bound.
const HEAP_MB = 512;
const MAX_INPUT = 1 << 20;

const KEPT = new Set(['a', 'abbr', 'b', 'blockquote', 'br', 'caption', 'cite', 'code', 'dd', 'del', 'dl', 'dt', 'em',
  'figcaption', 'figure', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'img', 'ins', 'kbd', 'li', 'mark', 'ol', 'p', 'pre',
  'q', 's', 'small', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'time', 'tr', 'u', 'ul']);

// What the projection promises: only allowlisted tags, only href on links,
// datetime on time and src/alt on images, addresses web or inline images,
// values quoted and escaped; text never holds a raw angle bracket.
function problemsOf(article) {
  const problems = [];
  const strings = ['title', 'siteName', 'author', 'excerpt', 'language', 'publishedAt'];
  for (const key of strings) {
    if (article[key] !== null && typeof article[key] !== 'string') problems.push(`${key} is ${typeof article[key]}`);
  }
  if (typeof article.contentHtml !== 'string') return [...problems, 'contentHtml is not a string'];
  if (!Array.isArray(article.images)) problems.push('images is not an array');
  const html = article.contentHtml;
  const tag = /<(\/?)([a-z0-9]+)((?: [a-z]+="[^"<>]*")*)>/g;
  let last = 0;
  for (let m = tag.exec(html); m; m = tag.exec(html)) {
    if (/[<>]/.test(html.slice(last, m.index))) problems.push(`raw bracket before offset ${m.index}`);
    last = m.index + m[0].length;
    if (!KEPT.has(m[2])) problems.push(`tag ${m[2]}`);
    for (const [, name, value] of m[3].matchAll(/ ([a-z]+)="([^"]*)"/g)) {
      const allowed = { a: ['href'], time: ['datetime'], img: ['src', 'alt'] }[m[2]] ?? [];
      if (!allowed.includes(name)) problems.push(`attribute ${name} on ${m[2]}`);
      if ((name === 'href' || name === 'src') &&
          !/^(https?:|data:image\/(png|jpeg|gif|webp);base64,)/i.test(value)) {
        problems.push(`address ${value.slice(0, 60)}`);
      }
    }
  }
  if (/[<>]/.test(html.slice(last))) problems.push('raw bracket at the end');
  for (const image of article.images ?? []) {
    if (typeof image.url !== 'string' || !/^img-[0-9a-f]{24}$/.test(image.assetId)) problems.push('image entry');
  }
  JSON.stringify(article);
  return problems;
}

function options(argv) {
  const o = { seconds: 180, out: 'build/fuzz/article', seed: Date.now() % 1e9, timeoutMs: 5000, replay: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--seconds') o.seconds = Number(argv[++i]);
    else if (a === '--out') o.out = argv[++i];
    else if (a === '--seed') o.seed = Number(argv[++i]);
    else if (a === '--timeout-ms') o.timeoutMs = Number(argv[++i]);
    else if (a === '--replay') o.replay = argv.slice(i + 1);
    else throw new Error(`unknown option ${a}`);
    if (o.replay) break;
  }
  return o;
}

// A small deterministic generator, so a run is repeatable from its seed.
function generator(seed) {
  let s = seed >>> 0 || 1;
  const next = () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s;
  };
  return { below: (n) => (n <= 0 ? 0 : next() % n), chance: (p) => next() / 4294967296 < p };
}

const PIECES = ['<', '>', '</', '/>', '&', '&amp;', '&#x', '&#0;', '&#xD800;', '&#1114112;', '"', "'", '=', '<!--',
  '-->', '<!', '<?', ']]>', '\u0000', '\ufffd', '\ud800', '\u{1F600}', ' ', '\n', 'javascript:',
  'data:image/png;base64,',
  ' onerror="x"', ' href="', ' src=', ' class="comment"', ' id="content"', ' lang="', '//', '../', 'http://', '%'];
const TAGS = ['<p>', '</p>', '<div>', '</div>', '<article>', '</article>', '<li>', '<ul>', '<h1>', '</h1>', '<title>',
  '</title>', '<script>', '</script>', '<style>', '<textarea>', '<template>', '<xmp>', '<noscript>', '<body>',
  '</body>', '<html lang="en">', '<head>', '<base href="javascript:alert(1)/">', '<base href="//other.example/">',
  '<a href="javascript:x">', '<a href="/rel">', '</a>', '<img src="x.png" alt="a">', '<img data-src="//i/x.gif">',
  '<img src="data:image/svg+xml;base64,PHN2Zz4=">', '<time datetime="2026-01-01">',
  '<meta property="og:title" content="',
  '<meta name="author" content="x">', '<br/>', '<hr>', '<table><tr><td>', '</td></tr></table>', '<svg><p>x</p></svg>',
  '<P CLASS="x">', '<div class="sidebar">', '<section id="main-content">', '<h1 class="entry-title">'];

function mutate(text, rng, pool) {
  const at = () => rng.below(text.length + 1);
  const tagSpans = () => [...text.matchAll(/<[^<>]{0,200}>/g)].map((m) => [m.index, m.index + m[0].length]);
  const ops = [
    () => { const i = at(); return text.slice(0, i) + PIECES[rng.below(PIECES.length)] + text.slice(i); },
    () => { const i = at(); return text.slice(0, i) + TAGS[rng.below(TAGS.length)] + text.slice(i); },
    () => { const i = at(); const n = rng.below(64); return text.slice(0, i) + text.slice(i + n); },
    () => { // one character replaced by a random code unit, as a byte flip would
      const i = rng.below(text.length);
      return text.slice(0, i) + String.fromCharCode(rng.below(rng.chance(0.8) ? 128 : 65536)) + text.slice(i + 1);
    },
    () => { const i = at(); const n = 1 + rng.below(256); const piece = text.slice(i, i + n);
      return text.slice(0, i) + piece.repeat(1 + rng.below(8)) + text.slice(i); },
    () => { const spans = tagSpans(); if (!spans.length) return text; const [a, b] = spans[rng.below(spans.length)];
      return text.slice(0, a) + text.slice(b); },
    () => { const spans = tagSpans(); if (!spans.length) return text; const [a, b] = spans[rng.below(spans.length)];
      const i = at(); return text.slice(0, i) + text.slice(a, b) + text.slice(i); },
    () => { const spans = tagSpans(); if (spans.length < 2) return text;
      let [a, b] = spans[rng.below(spans.length)], [c, d] = spans[rng.below(spans.length)];
      if (a > c) [a, b, c, d] = [c, d, a, b];
      if (b > c) return text;
      return text.slice(0, a) + text.slice(c, d) + text.slice(b, c) + text.slice(a, b) + text.slice(d); },
    () => { // deep nesting or a run of stray tags
      const i = at(); const open = TAGS[rng.below(TAGS.length)]; const n = 1 + rng.below(rng.chance(0.2) ? 5000 : 200);
      return text.slice(0, i) + open.repeat(n) + text.slice(i); },
    () => { const other = pool[rng.below(pool.length)]; const i = at(); const j = rng.below(other.length + 1);
      return text.slice(0, i) + other.slice(j); },
    () => { const i = at(); return text.slice(0, i); },
  ];
  const rounds = 1 + rng.below(6);
  for (let r = 0; r < rounds; r++) text = ops[rng.below(ops.length)]();
  return text.length > MAX_INPUT ? text.slice(0, MAX_INPUT) : text;
}

function spawn() {
  const worker = new Worker(new URL(import.meta.url), {
    resourceLimits: { maxOldGenerationSizeMb: HEAP_MB },
    stdout: true,
  });
  worker.stdout.resume();
  worker.unref();
  return worker;
}

// One input through the worker: its reply, or "hang" after the bound, or
// "crash" when the worker dies.
function runOne(state, html, timeoutMs) {
  return new Promise((resolve) => {
    const id = ++state.nextId;
    const worker = state.worker;
    const done = (result) => {
      clearTimeout(timer);
      worker.off('message', onMessage);
      worker.off('error', onError);
      worker.off('exit', onExit);
      resolve(result);
    };
    const onMessage = (reply) => { if (reply.id === id) done(reply); };
    const onError = (error) => { state.worker = spawn(); done({ crash: String(error?.stack ?? error) }); };
    const onExit = (code) => { state.worker = spawn(); done({ crash: `worker exited with ${code}` }); };
    const timer = setTimeout(() => {
      worker.off('exit', onExit);
      worker.off('error', onError);
      worker.terminate();
      state.worker = spawn();
      done({ hang: `no answer within ${timeoutMs} ms` });
    }, timeoutMs);
    worker.on('message', onMessage);
    worker.once('error', onError);
    worker.once('exit', onExit);
    worker.postMessage({ id, html });
  });
}

function kindOf(result) {
  if (result.crash) return ['crashes', result.crash];
  if (result.hang) return ['hangs', result.hang];
  if (result.error) return ['throws', result.error];
  if (result.problems.length) return ['unsafe', result.problems.join('; ')];
  return null;
}

async function main() {
  const o = options(process.argv.slice(2));
  const state = { worker: spawn(), nextId: 0 };
  if (o.replay) {
    let bad = 0;
    for (const file of o.replay) {
      const started = performance.now();
      const result = await runOne(state, readFileSync(file, 'utf8'), o.timeoutMs);
      const kind = kindOf(result);
      if (kind) bad++;
      console.log(`${file}: ${kind ? `${kind[0]}: ${kind[1]}` : 'ok'} (${Math.round(performance.now() - started)} ms)`);
    }
    await state.worker.terminate();
    process.exitCode = bad ? 1 : 0;
    return;
  }
  const seeds = readdirSync(PAGES).filter((f) => f.endsWith('.html'))
    .map((f) => readFileSync(new URL(f, PAGES), 'utf8'));
  const pool = [...seeds];
  const rng = generator(o.seed);
  const found = { throws: 0, unsafe: 0, hangs: 0, crashes: 0 };
  const outlines = new Set();
  let executions = 0, slowest = 0;
  const deadline = performance.now() + o.seconds * 1000;
  console.log(`seed ${o.seed}, ${seeds.length} pages, ${o.seconds} s, ${o.timeoutMs} ms an input`);
  while (performance.now() < deadline) {
    const input = mutate(pool[rng.below(pool.length)], rng, pool);
    const started = performance.now();
    const result = await runOne(state, input, o.timeoutMs);
    slowest = Math.max(slowest, performance.now() - started);
    executions++;
    const kind = kindOf(result);
    if (kind) {
      found[kind[0]]++;
      const dir = join(o.out, kind[0]);
      mkdirSync(dir, { recursive: true });
      const name = join(dir, `${executions}.html`);
      writeFileSync(name, input);
      writeFileSync(`${name}.txt`, `${kind[1]}\n`);
      console.log(`${kind[0]}: ${name}: ${kind[1].split('\n')[0]}`);
      continue;
    }
    // Without coverage feedback, an input whose output has a shape not seen
    // before stands in for new behaviour and joins the pool.
    if (input.length < 262144 && !outlines.has(result.outline)) {
      outlines.add(result.outline);
      if (pool.length < 400) pool.push(input);
      else if (rng.chance(0.1)) pool[seeds.length + rng.below(pool.length - seeds.length)] = input;
    }
  }
  await state.worker.terminate();
  console.log(`executions ${executions}, pool ${pool.length}, slowest ${Math.round(slowest)} ms, ` +
    `throws ${found.throws}, unsafe ${found.unsafe}, hangs ${found.hangs}, crashes ${found.crashes}`);
  process.exitCode = Object.values(found).some((n) => n > 0) ? 1 : 0;
}

if (!isMainThread) {
  parentPort.on('message', ({ id, html }) => {
    try {
      const article = extractArticle(html, URL_OF_PAGE);
      const problems = problemsOf(article);
      // The output's shape: which fields came out and its sequence of tags.
      const shape = [article.title, article.author, article.excerpt, article.publishedAt].map((v) => (v ? 1 : 0))
        .join('') + article.contentHtml.replace(/>[^<]*</g, '><').replace(/"[^"]*"/g, '').slice(0, 4096);
      const outline = createHash('sha1').update(shape).digest('hex');
      parentPort.postMessage({ id, problems, outline });
    } catch (error) {
      parentPort.postMessage({ id, error: String(error?.stack ?? error) });
    }
  });
} else {
  await main();
}
