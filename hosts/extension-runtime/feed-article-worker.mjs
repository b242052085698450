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

// A tree of {tag, attrs, children, parent}; text nodes are strings.
export function parseHtml(html) {
  const root = element('#root', {}, null);
  let current = root;
  const open = (tag) => {
    for (let n = current; n; n = n.parent) if (n.tag === tag) return n;
    return null;
  };
  const close = (node) => { current = node.parent ?? root; };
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
    const tagMatch = /^<(\/?)([a-zA-Z][a-zA-Z0-9:-]*)((?:"[^"]*"|'[^']*'|[^'">])*)>/.exec(html.slice(lt, lt + 65536));
    if (!tagMatch) {
      current.children.push('<');
      i = lt + 1;
      continue;
    }
    i = lt + tagMatch[0].length;
    const tag = tagMatch[2].toLowerCase();
    if (tagMatch[1]) {
      const node = open(tag);
      if (node) close(node);
      continue;
    }
    if (CLOSES_P.has(tag) && current.tag === 'p') close(current);
    if (tag === 'li' && current.tag === 'li') close(current);
    const node = element(tag, parseAttributes(tagMatch[3]), current);
    current.children.push(node);
    if (VOID.has(tag) || /\/\s*$/.test(tagMatch[3])) continue;
    if (RAW_TEXT.has(tag)) {
      const end = html.toLowerCase().indexOf(`</${tag}`, i);
      const stop = end < 0 ? html.length : end;
      const raw = html.slice(i, stop);
      node.children.push(tag === 'title' || tag === 'textarea' ? decodeEntities(raw) : raw);
      const gt = end < 0 ? -1 : html.indexOf('>', end);
      i = gt < 0 ? html.length : gt + 1;
      continue;
    }
    current = node;
  }
  return root;
}

function* walk(node) {
  for (const child of node.children) {
    if (typeof child === 'string') continue;
    yield child;
    yield* walk(child);
  }
}

function textOf(node) {
  if (typeof node === 'string') return node;
  if (DROPPED.has(node.tag)) return '';
  return node.children.map(textOf).join('');
}

const squeeze = (text) => text.replace(/\s+/g, ' ').trim();

function linkTextLength(node) {
  let length = 0;
  for (const n of walk(node)) if (n.tag === 'a') length += squeeze(textOf(n)).length;
  return length;
}

function linkDensity(node) {
  const length = squeeze(textOf(node)).length;
  return length === 0 ? 0 : linkTextLength(node) / length;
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
function prune(node) {
  node.children = node.children.filter((child) => {
    if (typeof child === 'string') return true;
    if (DROPPED.has(child.tag)) return false;
    if (child.tag === 'header' && !child.children.some((c) => typeof c !== 'string' && c.tag === 'h1')) return false;
    if (unlikely(child)) return false;
    prune(child);
    return true;
  });
}

const PARAGRAPHS = new Set(['p', 'pre', 'td', 'blockquote', 'li']);

function bestCandidate(body) {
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
    const text = squeeze(textOf(node));
    if (text.length < 25) continue;
    const score = 1 + text.split(/[,，、]/).length - 1 + Math.min(Math.floor(text.length / 100), 3);
    add(node.parent, score);
    if (node.parent) add(node.parent.parent, score / 2);
  }
  let best = null;
  let bestScore = 0;
  for (const [node, score] of scores) {
    const adjusted = score * (1 - linkDensity(node));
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
    if ((scores.get(sibling) ?? 0) * (1 - linkDensity(sibling)) >= threshold) return true;
    if (sibling.tag === 'figure') return true;
    const text = squeeze(textOf(sibling));
    return sibling.tag === 'p' && text.length > 80 && linkDensity(sibling) < 0.25;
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

// The allowlisted HTML of `node`'s content; images found are appended.
function serialize(node, base, images, title) {
  let out = '';
  for (const child of node.children) {
    if (typeof child === 'string') {
      out += escapeText(child);
      continue;
    }
    const tag = child.tag === 'h1' ? 'h2' : child.tag;
    if (child.tag === 'h1' && squeeze(textOf(child)) === title) continue;
    // Short blocks that are mostly links are link lists ("Read more", tags).
    if (['ul', 'ol', 'div', 'section', 'p'].includes(child.tag)) {
      const text = squeeze(textOf(child));
      if (text.length < 200 && linkDensity(child) > 0.5) continue;
    }
    if (tag === 'img') {
      const url = imageAddress(child, base);
      if (!url) continue;
      if (!images.some((image) => image.url === url)) images.push({ url, assetId: assetIdFor(url) });
      const alt = child.attrs.alt ? ` alt="${escapeAttribute(child.attrs.alt)}"` : '';
      out += `<img src="${escapeAttribute(url)}"${alt}>`;
      continue;
    }
    if (!KEPT_TAGS.has(tag)) {
      out += serialize(child, base, images, title);
      continue;
    }
    if (tag === 'br' || tag === 'hr') {
      out += `<${tag}>`;
      continue;
    }
    let attrs = '';
    if (tag === 'a') {
      const href = child.attrs.href ? absolute(child.attrs.href, base) : null;
      if (href && /^https?:/i.test(href)) attrs = ` href="${escapeAttribute(href)}"`;
    } else if (tag === 'time' && child.attrs.datetime) {
      attrs = ` datetime="${escapeAttribute(child.attrs.datetime)}"`;
    }
    const inner = serialize(child, base, images, title);
    if (inner.trim() === '' && !['td', 'th'].includes(tag)) continue;
    out += `<${tag}${attrs}>${inner}</${tag}>`;
  }
  return out;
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
  const { node: candidate, parts } = bestCandidate(body);
  const images = [];
  const contentHtml = serialize({ children: parts }, base, images, title ? squeeze(title) : null);
  let excerpt = metaContent(tree, 'description', 'og:description', 'twitter:description');
  if (!excerpt) {
    const paragraph = first(candidate, (n) => n.tag === 'p' && squeeze(textOf(n)).length >= 25);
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
