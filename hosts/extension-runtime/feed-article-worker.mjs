// The feed application's readable-article extractor: the HTML of a saved
// page in, the article projection out ({title, siteName, author, excerpt,
// contentHtml, language, publishedAt, images: [{url, assetId}]}).
//
// The page is parsed with a forgiving tokenizer into a small tree. Markup
// that is never article text (scripts, styles, forms, navigation, asides,
// footers) and blocks whose class or id say "comment", "sidebar", "ad",
// "share" and the like are dropped. Each paragraph scores its parent and
// grandparent by its length and commas; the best container, discounted by
// its share of link text, is the article. Its content is written back with
// an allowlist of tags and attributes, links and images made absolute, so
// what leaves here holds no script, style or event handler. Image asset ids
// are derived from the image's absolute address, so they are the same on
// every extraction of the same page.
//
// The runtime host runs each extraction in a worker thread of its own, as
// the worker module its runtime manifest names, under a time and heap bound.
import { createHash } from 'node:crypto';

const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track',
  'wbr']);
const RAW_TEXT = new Set(['script', 'style', 'textarea', 'title', 'noscript', 'template', 'xmp']);
// Closing one of these ends an open <p> (the parser's rough implied end tags).
const CLOSES_P = new Set(['address', 'article', 'aside', 'blockquote', 'div', 'dl', 'fieldset', 'figure', 'footer',
  'form', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hr', 'main', 'nav', 'ol', 'p', 'pre', 'section', 'table',
  'ul']);
const DROPPED = new Set(['script', 'style', 'noscript', 'template', 'iframe', 'object', 'embed', 'form', 'input',
  'button', 'select', 'textarea', 'svg', 'canvas', 'nav', 'aside', 'footer', 'link', 'meta', 'head', 'dialog']);
const UNLIKELY = /(^|[\s_-])(ad|ads|advert|advertisement|banner|breadcrumbs?|combx|comments?|community|cookie|disqus|extra|foot|footer|header|legends|menu|modal|nav|newsletter|outbrain|pager|pagination|popup|promo|related|remark|replies|rss|share|shoutbox|sidebar|skyscraper|social|sponsor|sponsored|subscribe|taboola|tags|tools|widget)([\s_-]|$)/i;
const LIKELY = /(^|[\s_-])(and|article|body|column|content|entry|hentry|h-entry|main|page|post|story|text|blog)([\s_-]|$)/i;
const KEPT_TAGS = new Set(['a', 'abbr', 'b', 'blockquote', 'br', 'caption', 'cite', 'code', 'dd', 'del', 'dl', 'dt',
  'em', 'figcaption', 'figure', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'img', 'ins', 'kbd', 'li', 'mark', 'ol', 'p',
  'pre', 'q', 's', 'small', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'time', 'tr',
  'u', 'ul']);
const ENTITIES = {
  amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', mdash: '\u2014', ndash: '\u2013',
  hellip: '\u2026', lsquo: '\u2018', rsquo: '\u2019', ldquo: '\u201c', rdquo: '\u201d', copy: '\u00a9',
  reg: '\u00ae', trade: '\u2122', middot: '\u00b7', bull: '\u2022', laquo: '\u00ab', raquo: '\u00bb',
  eacute: '\u00e9', egrave: '\u00e8', aacute: '\u00e1', agrave: '\u00e0', ouml: '\u00f6', uuml: '\u00fc',
  auml: '\u00e4', szlig: '\u00df', ccedil: '\u00e7', times: '\u00d7', deg: '\u00b0', euro: '\u20ac',
  pound: '\u00a3', shy: '\u00ad', thinsp: '\u2009', ensp: '\u2002', emsp: '\u2003',
};

function decodeEntities(text) {
  return text.replace(/&(#[xX][0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z]{2,8});/g, (whole, body) => {
    if (body[0] === '#') {
      const code = body[1] === 'x' || body[1] === 'X' ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      if (!Number.isFinite(code) || code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return '\ufffd';
      }
      return String.fromCodePoint(code);
    }
    return Object.hasOwn(ENTITIES, body) ? ENTITIES[body] : whole;
  });
}

function element(tag, attrs, parent) {
  return { tag, attrs, children: [], parent };
}

function parseAttributes(source) {
  const attrs = {};
  const pattern = /([^\s"'<>/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
  for (let m = pattern.exec(source); m; m = pattern.exec(source)) {
    const name = m[1].toLowerCase();
    if (!Object.hasOwn(attrs, name)) attrs[name] = decodeEntities(m[2] ?? m[3] ?? m[4] ?? '');
  }
  return attrs;
}

// The index of the '>' that ends the tag whose attributes start at `from`, or
// -1 when the document ends first. A quoted value may hold '>'. One pass from
// `from`, so a page of broken tags costs no more than its length.
function tagEnd(html, from) {
  for (let j = from; j < html.length; j++) {
    const c = html[j];
    if (c === '>') return j;
    if (c === '"' || c === "'") {
      j = html.indexOf(c, j + 1);
      if (j < 0) return -1;
    }
  }
  return -1;
}

// A tree of {tag, attrs, children, parent}; text nodes are strings.
export function parseHtml(html) {
  const root = element('#root', {}, null);
  let current = root;
  // How many elements of each tag are open: an end tag with none open is
  // dropped without walking up the whole chain of open elements.
  const openCount = new Map();
  const open = (tag) => {
    if (!openCount.get(tag)) return null;
    for (let n = current; n; n = n.parent) if (n.tag === tag) return n;
    return null;
  };
  const close = (node) => {
    for (let n = current; n && n !== node.parent; n = n.parent) openCount.set(n.tag, openCount.get(n.tag) - 1);
    current = node.parent ?? root;
  };
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) {
      current.children.push(decodeEntities(html.slice(i)));
      break;
    }
    if (lt > i) current.children.push(decodeEntities(html.slice(i, lt)));
    if (html.startsWith('<!--', lt)) {
      const end = html.indexOf('-->', lt + 4);
      i = end < 0 ? html.length : end + 3;
      continue;
    }
    if (html[lt + 1] === '!' || html[lt + 1] === '?') {
      const end = html.indexOf('>', lt);
      i = end < 0 ? html.length : end + 1;
      continue;
    }
    const closing = html[lt + 1] === '/';
    const nameMatch = /^[a-zA-Z][a-zA-Z0-9:-]*/.exec(html.slice(lt + (closing ? 2 : 1), lt + 256));
    if (!nameMatch) {
      current.children.push('<');
      i = lt + 1;
      continue;
    }
    const nameEnd = lt + (closing ? 2 : 1) + nameMatch[0].length;
    const end = tagEnd(html, nameEnd);
    // A document that ends inside a tag ends there, as browsers read it.
    if (end < 0) break;
    i = end + 1;
    const tag = nameMatch[0].toLowerCase();
    const attributes = html.slice(nameEnd, end);
    if (closing) {
      const node = open(tag);
      if (node) close(node);
      continue;
    }
    if (CLOSES_P.has(tag) && current.tag === 'p') close(current);
    if (tag === 'li' && current.tag === 'li') close(current);
    const node = element(tag, parseAttributes(attributes), current);
    current.children.push(node);
    if (VOID.has(tag) || /\/\s*$/.test(attributes)) continue;
    if (RAW_TEXT.has(tag)) {
      const endTag = new RegExp(`</${tag}`, 'gi');
      endTag.lastIndex = i;
      const found = endTag.exec(html);
      const end = found ? found.index : -1;
      const stop = end < 0 ? html.length : end;
      const raw = html.slice(i, stop);
      node.children.push(tag === 'title' || tag === 'textarea' ? decodeEntities(raw) : raw);
      const gt = end < 0 ? -1 : html.indexOf('>', end);
      i = gt < 0 ? html.length : gt + 1;
      continue;
    }
    openCount.set(tag, (openCount.get(tag) ?? 0) + 1);
    current = node;
  }
  return root;
}

// Everything below `node` in document order, texts and elements, without
// entering the elements `skip` names. Walks, like everything else here, keep
// their own stack: nesting depth drives no call depth.
function* descend(node, skip) {
  const stack = [{ node, next: 0 }];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    if (top.next >= top.node.children.length) {
      stack.pop();
      continue;
    }
    const child = top.node.children[top.next++];
    yield child;
    if (typeof child !== 'string' && !skip(child)) stack.push({ node: child, next: 0 });
  }
}

// Every element below `node` in document order.
function* walk(node) {
  for (const child of descend(node, () => false)) if (typeof child !== 'string') yield child;
}

function textOf(node) {
  if (typeof node === 'string') return node;
  if (DROPPED.has(node.tag)) return '';
  const parts = [];
  for (const child of descend(node, (element) => DROPPED.has(element.tag))) {
    if (typeof child === 'string') parts.push(child);
  }
  return parts.join('');
}

const squeeze = (text) => text.replace(/\s+/g, ' ').trim();

// What scoring needs of an element's squeezed text, kept per element so no
// text is rebuilt per ancestor: its length `n`, white space at either end
// (`lead`, `trail`; `ws` when the text is white space only), a rolling hash
// `h` with `p` = HASH_BASE^n, the commas `c`, and the squeezed length of the
// link text below it (`links`). Squeezed texts concatenate: the cores join
// with one space when there was white space between them.
const HASH_MOD = 67108859;
const HASH_BASE = 131;
const EMPTY = { n: 0, ws: false, lead: false, trail: false, h: 0, p: 1, c: 0 };

function textSummary(text) {
  const core = squeeze(text);
  let h = 0;
  let p = 1;
  for (let i = 0; i < core.length; i += 1) {
    h = (h * HASH_BASE + core.charCodeAt(i)) % HASH_MOD;
    p = (p * HASH_BASE) % HASH_MOD;
  }
  return {
    n: core.length, ws: core.length === 0 && text.length > 0, lead: /^\s/.test(text), trail: /\s$/.test(text), h, p,
    c: (text.match(/[,，、]/g) ?? []).length,
  };
}

function join(a, b) {
  if (b.n === 0) return { ...a, trail: a.trail || b.ws, ws: a.n === 0 && (a.ws || b.ws), c: a.c + b.c };
  if (a.n === 0) return { ...b, lead: b.lead || a.ws, c: a.c + b.c };
  const gap = a.trail || b.lead;
  let h = a.h;
  let p = a.p;
  if (gap) {
    h = (h * HASH_BASE + 32) % HASH_MOD;
    p = (p * HASH_BASE) % HASH_MOD;
  }
  return {
    n: a.n + (gap ? 1 : 0) + b.n, ws: false, lead: a.lead, trail: b.trail,
    h: (h * b.p + b.h) % HASH_MOD, p: (p * b.p) % HASH_MOD, c: a.c + b.c,
  };
}

// Fills `stats` for every element below `root`, children before parents.
function summarise(root, stats) {
  const stack = [{ node: root, next: 0 }];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    const { node } = top;
    if (top.next < node.children.length) {
      const child = node.children[top.next++];
      if (typeof child !== 'string') stack.push({ node: child, next: 0 });
      continue;
    }
    stack.pop();
    let text = EMPTY;
    let links = 0;
    for (const child of node.children) {
      if (typeof child === 'string') {
        text = join(text, textSummary(child));
        continue;
      }
      const s = stats.get(child);
      text = join(text, s.text);
      links += s.links + (child.tag === 'a' ? s.text.n : 0);
    }
    stats.set(node, { text: DROPPED.has(node.tag) ? EMPTY : text, links });
  }
}

function squeezedLength(stats, node) {
  return stats.get(node).text.n;
}

function linkDensity(stats, node) {
  const { text, links } = stats.get(node);
  return text.n === 0 ? 0 : links / text.n;
}

function hashOf(text) {
  return textSummary(text).h;
}

function marker(node) {
  return `${node.attrs.class ?? ''} ${node.attrs.id ?? ''} ${node.attrs.role ?? ''}`;
}

function unlikely(node) {
  if (node.tag === 'body' || node.tag === 'article' || node.tag === 'main' || node.tag === 'html') return false;
  if (node.attrs.hidden !== undefined || node.attrs['aria-hidden'] === 'true') return true;
  if (/display\s*:\s*none/i.test(node.attrs.style ?? '')) return true;
  const role = node.attrs.role ?? '';
  if (/^(navigation|complementary|banner|contentinfo|dialog|alert)$/i.test(role)) return true;
  const mark = marker(node);
  return UNLIKELY.test(mark) && !LIKELY.test(mark);
}

// Drops what is never article text, in place.
function prune(root) {
  const pending = [root];
  while (pending.length > 0) {
    const node = pending.pop();
    node.children = node.children.filter((child) => {
      if (typeof child === 'string') return true;
      if (DROPPED.has(child.tag)) return false;
      if (child.tag === 'header' && !child.children.some((c) => typeof c !== 'string' && c.tag === 'h1')) return false;
      if (unlikely(child)) return false;
      pending.push(child);
      return true;
    });
  }
}

const PARAGRAPHS = new Set(['p', 'pre', 'td', 'blockquote', 'li']);

function bestCandidate(body, stats) {
  const scores = new Map();
  const add = (node, amount) => {
    if (!node || node.tag === '#root') return;
    if (!scores.has(node)) {
      const mark = marker(node);
      let base = 0;
      if (LIKELY.test(mark)) base += 25;
      if (node.tag === 'article' || node.tag === 'main' || node.attrs.itemprop === 'articleBody') base += 30;
      if (node.tag === 'div') base += 5;
      scores.set(node, base);
    }
    scores.set(node, scores.get(node) + amount);
  };
  for (const node of walk(body)) {
    if (!PARAGRAPHS.has(node.tag)) continue;
    const { n: length, c: commas } = stats.get(node).text;
    if (length < 25) continue;
    const score = 1 + commas + Math.min(Math.floor(length / 100), 3);
    add(node.parent, score);
    if (node.parent) add(node.parent.parent, score / 2);
  }
  let best = null;
  let bestScore = 0;
  for (const [node, score] of scores) {
    const adjusted = score * (1 - linkDensity(stats, node));
    if (adjusted > bestScore) {
      best = node;
      bestScore = adjusted;
    }
  }
  if (!best) return { node: body, parts: [body] };
  // Siblings that belong to the article: scored ones near the best, long
  // plain paragraphs and figures (a lead image beside the story's body).
  const threshold = Math.max(10, bestScore * 0.2);
  const siblings = best.parent ? best.parent.children.filter((c) => typeof c !== 'string') : [best];
  const parts = siblings.filter((sibling) => {
    if (sibling === best) return true;
    if ((scores.get(sibling) ?? 0) * (1 - linkDensity(stats, sibling)) >= threshold) return true;
    if (sibling.tag === 'figure') return true;
    return sibling.tag === 'p' && squeezedLength(stats, sibling) > 80 && linkDensity(stats, sibling) < 0.25;
  });
  return { node: best, parts };
}

function absolute(address, base) {
  try {
    return new URL(address, base).href;
  } catch {
    return null;
  }
}

function escapeText(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function escapeAttribute(text) {
  return escapeText(text).replace(/"/g, '&quot;');
}

export function assetIdFor(url) {
  return `img-${createHash('sha256').update(url, 'utf8').digest('hex').slice(0, 24)}`;
}

function imageAddress(node, base) {
  const candidates = [node.attrs.src, node.attrs['data-src'], node.attrs['data-original']];
  for (const raw of candidates) {
    if (typeof raw !== 'string' || raw.trim() === '') continue;
    const value = raw.trim();
    if (/^data:image\/(png|jpeg|gif|webp);base64,/i.test(value)) return value;
    const url = absolute(value, base);
    if (url && /^https?:/i.test(url)) return url;
  }
  return null;
}

// The allowlisted HTML of `node`'s content; images found are appended. An
// element whose content comes out blank is left out (table cells stay).
function serialize(node, base, images, title, stats) {
  const parts = [];
  let filled = 0; // pieces written that are not white space
  const write = (piece) => {
    parts.push(piece);
    if (/\S/.test(piece)) filled += 1;
  };
  const seen = new Set(images.map((image) => image.url));
  const titleHash = title === null ? null : hashOf(title);
  const isTitle = (child) => {
    const { n, h } = stats.get(child).text;
    return n === title.length && h === titleHash && squeeze(textOf(child)) === title;
  };
  const stack = [{ node, next: 0, tag: null }];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    if (top.next >= top.node.children.length) {
      stack.pop();
      if (top.tag === null) continue;
      if (filled === top.filled && !['td', 'th'].includes(top.tag)) {
        parts.length = top.start;
        filled = top.filled - 1;
      } else {
        write(`</${top.tag}>`);
      }
      continue;
    }
    const child = top.node.children[top.next++];
    if (typeof child === 'string') {
      write(escapeText(child));
      continue;
    }
    const tag = child.tag === 'h1' ? 'h2' : child.tag;
    if (child.tag === 'h1' && title !== null && isTitle(child)) continue;
    // Short blocks that are mostly links are link lists ("Read more", tags).
    if (['ul', 'ol', 'div', 'section', 'p'].includes(child.tag)) {
      if (squeezedLength(stats, child) < 200 && linkDensity(stats, child) > 0.5) continue;
    }
    if (tag === 'img') {
      const url = imageAddress(child, base);
      if (!url) continue;
      if (!seen.has(url)) {
        seen.add(url);
        images.push({ url, assetId: assetIdFor(url) });
      }
      const alt = child.attrs.alt ? ` alt="${escapeAttribute(child.attrs.alt)}"` : '';
      write(`<img src="${escapeAttribute(url)}"${alt}>`);
      continue;
    }
    if (!KEPT_TAGS.has(tag)) {
      stack.push({ node: child, next: 0, tag: null });
      continue;
    }
    if (tag === 'br' || tag === 'hr') {
      write(`<${tag}>`);
      continue;
    }
    let attrs = '';
    if (tag === 'a') {
      const href = child.attrs.href ? absolute(child.attrs.href, base) : null;
      if (href && /^https?:/i.test(href)) attrs = ` href="${escapeAttribute(href)}"`;
    } else if (tag === 'time' && child.attrs.datetime) {
      attrs = ` datetime="${escapeAttribute(child.attrs.datetime)}"`;
    }
    const start = parts.length;
    write(`<${tag}${attrs}>`);
    stack.push({ node: child, next: 0, tag, start, filled });
  }
  return parts.join('');
}

function metaContent(tree, ...names) {
  for (const wanted of names) {
    for (const node of walk(tree)) {
      if (node.tag !== 'meta') continue;
      const key = (node.attrs.property ?? node.attrs.name ?? node.attrs.itemprop ?? '').toLowerCase();
      if (key === wanted && typeof node.attrs.content === 'string' && node.attrs.content.trim() !== '') {
        return squeeze(node.attrs.content);
      }
    }
  }
  return null;
}

function first(tree, test) {
  for (const node of walk(tree)) if (test(node)) return node;
  return null;
}

// The article's title without a trailing " | Site" or " - Site".
function cleanTitle(raw, siteName) {
  if (!raw) return null;
  let title = squeeze(raw);
  for (const separator of [' | ', ' - ', ' \u2013 ', ' \u2014 ', ' :: ']) {
    const at = title.lastIndexOf(separator);
    if (at > 0) {
      const tail = title.slice(at + separator.length);
      if ((siteName && tail === siteName) || tail.split(' ').length <= 4) title = title.slice(0, at);
      break;
    }
  }
  return title;
}

function findAuthor(tree) {
  const meta = metaContent(tree, 'author', 'article:author', 'dc.creator', 'twitter:creator');
  if (meta && !/^https?:/i.test(meta)) return meta;
  const byline = first(tree, (n) => n.attrs.rel === 'author' || n.attrs.itemprop === 'author' ||
    /(^|\s)(byline|author)(\s|$)/i.test(n.attrs.class ?? ''));
  if (!byline) return null;
  const text = squeeze(textOf(byline)).replace(/^by\s+/i, '');
  return text.length > 0 && text.length < 100 ? text : null;
}

function findPublished(tree) {
  const meta = metaContent(tree, 'article:published_time', 'datepublished', 'date', 'dc.date');
  if (meta) return meta;
  const time = first(tree, (n) => n.tag === 'time' && typeof n.attrs.datetime === 'string');
  return time ? time.attrs.datetime : null;
}

// The projection of one page. `url` is where the page was served from.
export function extractArticle(html, url) {
  const tree = parseHtml(html);
  const htmlNode = first(tree, (n) => n.tag === 'html');
  const language = htmlNode && htmlNode.attrs.lang ? htmlNode.attrs.lang : null;
  const baseNode = first(tree, (n) => n.tag === 'base' && typeof n.attrs.href === 'string');
  const base = (baseNode && absolute(baseNode.attrs.href, url)) || url;
  const siteName = metaContent(tree, 'og:site_name', 'application-name');
  const titleNode = first(tree, (n) => n.tag === 'title');
  const h1 = first(tree, (n) => n.tag === 'h1');
  const title = metaContent(tree, 'og:title', 'twitter:title') ??
    cleanTitle(titleNode ? textOf(titleNode.children[0] ?? '') : null, siteName) ??
    (h1 ? squeeze(textOf(h1)) : null);
  const author = findAuthor(tree);
  const publishedAt = findPublished(tree);

  const body = first(tree, (n) => n.tag === 'body') ?? tree;
  prune(body);
  const stats = new Map();
  summarise(tree, stats);
  const { node: candidate, parts } = bestCandidate(body, stats);
  const images = [];
  const wrapper = { tag: '#parts', attrs: {}, children: parts };
  const contentHtml = serialize(wrapper, base, images, title ? squeeze(title) : null, stats);
  let excerpt = metaContent(tree, 'description', 'og:description', 'twitter:description');
  if (!excerpt) {
    const paragraph = first(candidate, (n) => n.tag === 'p' && squeezedLength(stats, n) >= 25);
    if (paragraph) excerpt = squeeze(textOf(paragraph)).slice(0, 300);
  }
  return {
    title: title ?? null,
    siteName: siteName ?? null,
    author,
    excerpt: excerpt ? escapeText(excerpt) : null,
    contentHtml,
    language,
    publishedAt,
    images,
  };
}

// The worker module's work (dsh-worker-module.yaml): one page in, its
// projection out.
export const run = ({ html, url }) => extractArticle(html, url);
