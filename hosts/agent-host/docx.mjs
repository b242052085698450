// Word documents as task text: the paragraphs of word/document.xml (their
// runs' text, and the heading level of a "HeadingN" style), and a DOCX
// written back from paragraphs. A result written for a Word source keeps
// the source's package (styles, settings, section properties) and replaces
// only the body's paragraphs, so the copy looks like its source.
import { HostError } from './worker.mjs';
import { readZip, writeZip } from './zip.mjs';

const DOCUMENT = 'word/document.xml';
const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';

const ENTITIES = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };
function decodeXml(text) {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return ENTITIES[name] ?? whole;
  });
}

// Text the XML may carry: escaped, and without the control characters XML 1.0 forbids.
export function escapeXml(text) {
  return String(text).replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/g, '')
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const PARAGRAPH = /<w:p(?:\s[^>]*)?\/>|<w:p(?:\s[^>]*)?>[\s\S]*?<\/w:p>/g;
const PIECE = /<w:t(?:\s[^>]*)?>([\s\S]*?)<\/w:t>|<w:tab\s*\/>|<w:(?:br|cr)(?:\s[^>]*)?\/>/g;

// The paragraphs of a document.xml text: [{ text, heading }] (heading 0 for body text).
export function paragraphsOfXml(xml) {
  const out = [];
  for (const [p] of xml.matchAll(PARAGRAPH)) {
    let text = '';
    for (const piece of p.matchAll(PIECE)) {
      if (piece[1] !== undefined) text += decodeXml(piece[1]);
      else text += piece[0].startsWith('<w:tab') ? '\t' : '\n';
    }
    const style = /<w:pStyle\s+w:val="([^"]*)"/.exec(p);
    const level = style && /^(?:Heading|heading\s?)([1-6])$/.exec(style[1]);
    out.push({ text, heading: level ? Number(level[1]) : 0 });
  }
  return out;
}

function documentXmlOf(entries) {
  const entry = entries.find((e) => e.name === DOCUMENT);
  if (!entry) throw new HostError('document_invalid');
  return entry.data.toString('utf8');
}

// The paragraphs of DOCX bytes.
export function docxParagraphs(bytes) {
  return paragraphsOfXml(documentXmlOf(readZip(bytes)));
}

// Paragraphs as the model reads and writes them: one per line, headings
// marked with "#" as in Markdown, a blank line between paragraphs.
export function paragraphsToText(paragraphs) {
  return paragraphs.filter((p) => p.text.trim() !== '' || p.heading)
    .map((p) => (p.heading ? `${'#'.repeat(p.heading)} ${p.text}` : p.text.replace(/\n/g, ' ')))
    .join('\n\n');
}

export function textToParagraphs(text) {
  const out = [];
  for (const line of String(text).replace(/\r\n?/g, '\n').split('\n')) {
    if (line.trim() === '') continue;
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    if (heading) out.push({ text: heading[2].trim(), heading: heading[1].length });
    else out.push({ text: line, heading: 0 });
  }
  return out;
}

function paragraphXml({ text, heading }) {
  const style = heading ? `<w:pPr><w:pStyle w:val="Heading${heading}"/></w:pPr>` : '';
  const runs = String(text).split('\t').map((piece) => `<w:t xml:space="preserve">${escapeXml(piece)}</w:t>`)
    .join('<w:tab/>');
  return `<w:p>${style}<w:r>${runs}</w:r></w:p>`;
}

const CONTENT_TYPES = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
  '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
  '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
  '<Default Extension="xml" ContentType="application/xml"/>' +
  '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>' +
  '<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>' +
  '</Types>';
const PACKAGE_RELS = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
  '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
  '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>' +
  '</Relationships>';
const DOCUMENT_RELS = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
  '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
  '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>' +
  '</Relationships>';
function stylesXml() {
  let styles = '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>';
  for (let level = 1; level <= 6; level++) {
    styles += `<w:style w:type="paragraph" w:styleId="Heading${level}"><w:name w:val="heading ${level}"/>` +
      '<w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/>' +
      `<w:pPr><w:keepNext/><w:outlineLvl w:val="${level - 1}"/></w:pPr>` +
      `<w:rPr><w:b/><w:sz w:val="${Math.max(24, 40 - level * 4)}"/></w:rPr></w:style>`;
  }
  return `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:styles xmlns:w="${W}">${styles}</w:styles>`;
}
const SECTION = '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>' +
  '<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr>';

// DOCX bytes holding `paragraphs`; with `base` (the source's bytes) its
// package is kept and only the body's paragraphs and tables are replaced.
export function docxFromParagraphs(paragraphs, base = null) {
  const body = paragraphs.map(paragraphXml).join('');
  if (base) {
    const entries = readZip(base);
    const xml = documentXmlOf(entries);
    const open = /<w:body(?:\s[^>]*)?>/.exec(xml);
    const close = xml.lastIndexOf('</w:body>');
    if (!open || close < open.index) throw new HostError('document_invalid');
    const inner = xml.slice(open.index + open[0].length, close);
    const section = /<w:sectPr[\s\S]*<\/w:sectPr>\s*$|<w:sectPr[^>]*\/>\s*$/.exec(inner);
    const rebuilt = `${xml.slice(0, open.index + open[0].length)}${body}${section ? section[0] : ''}${xml.slice(close)}`;
    return writeZip(entries.map((e) => (e.name === DOCUMENT ? { name: e.name, data: Buffer.from(rebuilt, 'utf8') } : e)));
  }
  const document = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    `<w:document xmlns:w="${W}" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">` +
    `<w:body>${body}${SECTION}</w:body></w:document>`;
  return writeZip([
    { name: '[Content_Types].xml', data: Buffer.from(CONTENT_TYPES) },
    { name: '_rels/.rels', data: Buffer.from(PACKAGE_RELS) },
    { name: 'word/_rels/document.xml.rels', data: Buffer.from(DOCUMENT_RELS) },
    { name: DOCUMENT, data: Buffer.from(document) },
    { name: 'word/styles.xml', data: Buffer.from(stylesXml()) },
  ]);
}
