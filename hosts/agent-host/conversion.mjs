// "conversion.snapshot": a document the UI holds turned into another format
// for the desktop's conversion export. The source is {name, format, text}
// or {name, format, base64} with format "md", "docx", "html" or "txt"
// ("md" when absent); the target is "md", "html", "docx" or "pdf". Markdown
// and HTML go through paragraphs and headings; a PDF is laid out and
// printed by the desktop's conversion window from HTML. Before it converts
// the host has the extension runtime issue the conversion under the
// current authority, and finalizes it with the output's digest before it
// answers, so a conversion the runtime no longer stands behind is never
// handed out.
import { docxFromParagraphs, docxParagraphs, escapeXml, paragraphsToText, textToParagraphs } from './docx.mjs';
import { contentDigest } from './task-sources.mjs';
import { htmlPdf } from './tools.mjs';
import { HostError } from './worker.mjs';

export const CONVERSION_SOURCE_BYTES = 16 * 1024 * 1024;
export const CONVERSION_OUTPUT_BYTES = 16 * 1024 * 1024;
const NAME_BYTES = 512;
const SOURCE_FORMATS = new Set(['md', 'docx', 'html', 'txt']);
const TARGETS = new Set(['md', 'html', 'docx', 'pdf']);
const CONVERSION_TIME_MS = 100_000;

function sourceBytesOf(source) {
  if (typeof source.text === 'string') return Buffer.from(source.text, 'utf8');
  if (typeof source.base64 === 'string') {
    const bytes = Buffer.from(source.base64, 'base64');
    if (bytes.toString('base64') !== source.base64) throw new HostError('CONVERSION_SOURCE_INVALID');
    return bytes;
  }
  if (Array.isArray(source.bytes) && source.bytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    return Buffer.from(source.bytes);
  }
  throw new HostError('CONVERSION_SOURCE_INVALID');
}

// HTML as paragraphs: block elements end a paragraph, h1-h6 are headings.
export function htmlParagraphs(html) {
  const body = /<body[^>]*>([\s\S]*)<\/body>/i.exec(html);
  const text = (body ? body[1] : html)
    .replace(/<(script|style)[^>]*>[\s\S]*?<\/\1>/gi, '')
    .replace(/<h([1-6])[^>]*>/gi, '\n\u0001$1')
    .replace(/<\/(p|div|h[1-6]|li|tr|blockquote|pre|section|article)>|<br\s*\/?>/gi, '\n')
    .replace(/<[^>]*>/g, '')
    .replace(/&nbsp;/g, ' ').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'").replace(/&amp;/g, '&');
  const out = [];
  for (const line of text.split('\n')) {
    const heading = /^\u0001([1-6])(.*)$/.exec(line);
    const body = (heading ? heading[2] : line).trim();
    if (body !== '') out.push({ text: body, heading: heading ? Number(heading[1]) : 0 });
  }
  return out;
}

// Markdown's inline marks dropped for formats that carry none.
const plain = (text) => text.replace(/\*\*(.+?)\*\*|__(.+?)__/g, '$1$2').replace(/`([^`]+)`/g, '$1')
  .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1');

// Markdown as paragraphs: headings kept, list and quote marks and code
// fences dropped, each other line a paragraph.
function markdownParagraphs(markdown) {
  const lines = markdown.replace(/\r\n?/g, '\n').split('\n')
    .filter((line) => !/^ {0,3}(`{3,}|~{3,})/.test(line))
    .map((line) => line.replace(/^\s*(?:[-*+]|\d+[.)])\s+/, '').replace(/^>\s?/, ''));
  return textToParagraphs(lines.join('\n')).map((p) => ({ ...p, text: plain(p.text) }));
}

function inlineHtml(text) {
  return escapeXml(text)
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/(^|[^*])\*([^*\s][^*]*)\*/g, '$1<em>$2</em>')
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\[([^\]]*)\]\((https?:[^)\s]*)\)/g, '<a href="$2">$1</a>');
}

// Markdown as HTML: headings, paragraphs, lists, quotes and fenced code.
export function markdownHtml(markdown, title) {
  const out = [];
  let paragraph = [];
  let list = null;
  let fence = null;
  const flush = () => {
    if (paragraph.length) out.push(`<p>${paragraph.map(inlineHtml).join('<br>')}</p>`);
    paragraph = [];
    if (list) out.push(`</${list}>`);
    list = null;
  };
  for (const line of markdown.replace(/\r\n?/g, '\n').split('\n')) {
    if (fence !== null) {
      if (/^ {0,3}(`{3,}|~{3,})\s*$/.test(line)) { out.push(`<pre><code>${escapeXml(fence.join('\n'))}</code></pre>`); fence = null; }
      else fence.push(line);
      continue;
    }
    if (/^ {0,3}(`{3,}|~{3,})/.test(line)) { flush(); fence = []; continue; }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    const item = /^\s*(?:([-*+])|(\d+)[.)])\s+(.*)$/.exec(line);
    if (line.trim() === '') flush();
    else if (heading) { flush(); out.push(`<h${heading[1].length}>${inlineHtml(heading[2])}</h${heading[1].length}>`); }
    else if (item) {
      const kind = item[1] ? 'ul' : 'ol';
      if (paragraph.length || list !== kind) { flush(); out.push(`<${kind}>`); list = kind; }
      out.push(`<li>${inlineHtml(item[3])}</li>`);
    } else if (/^>\s?/.test(line)) { flush(); out.push(`<blockquote>${inlineHtml(line.replace(/^>\s?/, ''))}</blockquote>`); }
    else { if (list) flush(); paragraph.push(line); }
  }
  if (fence !== null) out.push(`<pre><code>${escapeXml(fence.join('\n'))}</code></pre>`);
  flush();
  return '<!doctype html>\n<html><head><meta charset="utf-8">' +
    `<title>${escapeXml(title)}</title></head><body>\n${out.join('\n')}\n</body></html>\n`;
}

const paragraphsHtml = (paragraphs, title) => '<!doctype html>\n<html><head><meta charset="utf-8">' +
  `<title>${escapeXml(title)}</title></head><body>\n` +
  paragraphs.map((p) => (p.heading ? `<h${p.heading}>${escapeXml(p.text)}</h${p.heading}>` : `<p>${escapeXml(p.text)}</p>`)).join('\n') +
  '\n</body></html>\n';

// The suggested name: the source's base name with the target's extension.
export function outputName(name, target) {
  let base = typeof name === 'string' ? name.replace(/[/\\\u0000]/g, '_').replace(/\.[^.]*$/, '').trim() : '';
  if (base === '' || base.startsWith('.')) base = `document${base}`;
  let out = `${base}.${target}`;
  while (Buffer.byteLength(out) > NAME_BYTES) {
    base = base.slice(0, -1);
    out = `${base}.${target}`;
  }
  return out;
}

async function convert(source, target, signal) {
  const format = typeof source.format === 'string' ? source.format.toLowerCase() : 'md';
  if (!SOURCE_FORMATS.has(format)) throw new HostError('CONVERSION_SOURCE_UNSUPPORTED');
  const bytes = sourceBytesOf(source);
  if (bytes.length === 0 || bytes.length > CONVERSION_SOURCE_BYTES) throw new HostError('CONVERSION_SOURCE_SIZE');
  const title = typeof source.name === 'string' ? source.name.replace(/\.[^.]*$/, '') : 'document';
  const warnings = [];
  const text = format === 'docx' ? null : bytes.toString('utf8');
  const paragraphs = () => {
    if (format === 'docx') return docxParagraphs(bytes);
    if (format === 'html') return htmlParagraphs(text);
    return format === 'md' ? markdownParagraphs(text) : textToParagraphs(text);
  };
  const html = () => (format === 'md' ? markdownHtml(text, title) : format === 'html' ? text : paragraphsHtml(paragraphs(), title));
  if (target === 'md') {
    if (format === 'md' || format === 'txt') return { bytes: Buffer.from(text, 'utf8'), warnings };
    warnings.push('formatting_simplified');
    return { bytes: Buffer.from(`${paragraphsToText(paragraphs())}\n`, 'utf8'), warnings };
  }
  if (target === 'html') return { bytes: Buffer.from(html(), 'utf8'), warnings };
  if (target === 'docx') {
    if (format === 'docx') return { bytes, warnings };
    if (format !== 'txt') warnings.push('formatting_simplified');
    const list = paragraphs();
    if (list.length === 0) throw new HostError('CONVERSION_SOURCE_EMPTY');
    return { bytes: docxFromParagraphs(list), warnings };
  }
  const pdf = await htmlPdf(html(), signal);
  return { bytes: Buffer.from(pdf, 'base64'), warnings };
}

export function conversionMethods({ desktopRequest }) {
  return {
    'conversion.snapshot': async (input) => {
      const source = input && input.source;
      const target = input && input.target;
      if (!source || typeof source !== 'object' || Array.isArray(source) || !TARGETS.has(target)) {
        throw new HostError('protocol_error');
      }
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), CONVERSION_TIME_MS);
      try {
        const inputDigest = contentDigest(Buffer.from(JSON.stringify({ source, target })));
        const issued = await desktopRequest('tabraAgentRequest', { action: 'conversionIssue', target, inputDigest },
          { signal: controller.signal });
        const { bytes, warnings } = await convert(source, target, controller.signal);
        if (bytes.length === 0 || bytes.length > CONVERSION_OUTPUT_BYTES) throw new HostError('CONVERSION_OUTPUT_SIZE');
        await desktopRequest('tabraAgentRequest', {
          action: 'conversionFinal', conversionHandle: issued && issued.conversionHandle, target, inputDigest,
          outputDigest: contentDigest(bytes),
        }, { signal: controller.signal });
        return { name: outputName(source.name, target), base64: bytes.toString('base64'), warnings };
      } finally {
        clearTimeout(timer);
      }
    },
  };
}
