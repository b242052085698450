// Task sources as text, and task results as the bytes of the copy: a
// Markdown source is its UTF-8 text and its result a Markdown file; a Word
// source is its paragraphs (headings marked "#") and its result a DOCX in
// the source's package; a PDF source is the text the reader extracted and
// handed over with the snapshot ("text"), and its result a new DOCX.
import { createHash } from 'node:crypto';

import { docxFromParagraphs, docxParagraphs, paragraphsToText, textToParagraphs } from './docx.mjs';
import { isRecord, recordTable, required } from './records.mjs';
import { HostError } from './worker.mjs';

export const TEXT_LIMIT = 200_000;
export const SOURCE_FORMATS = new Set(['md', 'docx', 'pdf']);

export const contentDigest = (bytes) => `sha256:${createHash('sha256').update(bytes).digest('hex')}`;

// The identity and form of a source; malformed ones are protocol errors.
const TASK_SOURCE = recordTable([...required('string', 'documentId', 'revisionHint', 'contentDigest'),
  ...required('array', 'bytes')]);

export function sourceOf(input) {
  const source = input && input.source;
  if (!isRecord(TASK_SOURCE, source)) throw new HostError('protocol_error');
  return source;
}

export const sameSource = (a, b) => a.documentId === b.documentId && a.revisionHint === b.revisionHint &&
  a.contentDigest === b.contentDigest;

export const sourceBytes = (source) => Buffer.from(source.bytes);

// The format a source is worked in; an unknown one is refused before any
// model call (as a source the task cannot have: the desktop's code for it).
export function formatOf(source) {
  const format = typeof source.format === 'string' ? source.format.toLowerCase() : '';
  if (!SOURCE_FORMATS.has(format)) throw new HostError('job_unavailable', { reason: 'source_unavailable' });
  return format;
}

// The text the model reads.
export function sourceText(source) {
  const format = formatOf(source);
  let text;
  if (format === 'md') text = sourceBytes(source).toString('utf8');
  else if (format === 'docx') text = paragraphsToText(docxParagraphs(sourceBytes(source)));
  else if (typeof source.text === 'string') text = source.text;
  else throw new HostError('source_text_unavailable');
  return text.slice(0, TEXT_LIMIT);
}

// The output format of a source's result: Markdown stays Markdown, the rest become Word.
export const outputFormatOf = (source) => (formatOf(source) === 'md' ? 'md' : 'docx');

// The bytes of the result copy for `text`.
export function resultBytes(source, text) {
  const format = formatOf(source);
  if (format === 'md') return Buffer.from(text, 'utf8');
  const paragraphs = textToParagraphs(text);
  if (paragraphs.length === 0) throw new HostError('tabra_invalid_candidate');
  return docxFromParagraphs(paragraphs, format === 'docx' ? sourceBytes(source) : null);
}

// The source as the verifier measures it: a Word source as it is, the
// text of a PDF as a plain Word document.
export function sourceAsDocx(source) {
  if (formatOf(source) === 'docx') return sourceBytes(source);
  return docxFromParagraphs(textToParagraphs(sourceText(source)));
}

// The structural check of a Markdown result: text without NUL whose code
// fences all close, so no part of the note turns into code when saved.
export function markdownStructure(text) {
  if (text.includes('\u0000') || text.trim() === '') return 'fail';
  let open = null;
  for (const line of text.split('\n')) {
    const fence = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (!fence) continue;
    if (open === null) open = fence[1];
    else if (fence[1][0] === open[0] && fence[1].length >= open.length && line.trim() === fence[1]) open = null;
  }
  return open === null ? 'pass' : 'fail';
}
