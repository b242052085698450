// The office package modules: ZIP packages written here read back, a
// damaged package is refused rather than half read, Word paragraphs survive
// a round trip (inside the source's own package when one is given), and
// LibreOffice opens what is written.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { docxFromParagraphs, docxParagraphs, paragraphsToText, textToParagraphs } from '../docx.mjs';
import { crc32, readZip, writeZip } from '../zip.mjs';

const ENTRIES = [
  { name: 'a.txt', data: Buffer.from('x'.repeat(5000)) },
  { name: 'dir/ü.bin', data: Buffer.from([0, 1, 2, 3, 255]) },
  { name: 'empty', data: Buffer.alloc(0) },
];

test('a package written here reads back entry for entry', () => {
  const zip = writeZip(ENTRIES);
  assert.ok(zip.length < 5000, 'the repetitive entry was deflated');
  assert.deepEqual(readZip(zip).map((e) => [e.name, e.data.toString('hex')]),
    ENTRIES.map((e) => [e.name, e.data.toString('hex')]));
  assert.equal(crc32(Buffer.from('123456789')), 0xcbf43926);
});

test('a damaged package is refused as invalid', () => {
  const zip = writeZip(ENTRIES);
  const flipped = Buffer.from(zip);
  flipped[40] ^= 0xff; // inside the first entry's data
  const duplicate = writeZip([ENTRIES[1], ENTRIES[1]]);
  for (const [name, bytes] of [['truncated', zip.subarray(0, zip.length - 30)], ['flipped', flipped],
    ['duplicate names', duplicate], ['not a package', Buffer.from('PK but nothing more')], ['empty', Buffer.alloc(0)]]) {
    assert.throws(() => readZip(bytes), { code: 'document_invalid' }, name);
  }
});

const PARAGRAPHS = [
  { text: '标题 & <符号>', heading: 1 },
  { text: 'Body text\twith a tab and "quotes".', heading: 0 },
  { text: 'Second level', heading: 2 },
  { text: 'Control \u0001 characters are dropped', heading: 0 },
];

test('Word paragraphs round-trip through text and through a package', () => {
  const bytes = docxFromParagraphs(PARAGRAPHS);
  const read = docxParagraphs(bytes);
  assert.deepEqual(read.map((p) => p.heading), [1, 0, 2, 0]);
  assert.equal(read[0].text, '标题 & <符号>');
  assert.equal(read[3].text, 'Control  characters are dropped');
  const text = paragraphsToText(read);
  assert.match(text, /^# 标题/);
  assert.deepEqual(textToParagraphs(text), read);
});

test('a result written into the source package keeps its other parts and its section', () => {
  const source = docxFromParagraphs(PARAGRAPHS);
  const result = docxFromParagraphs([{ text: 'Only this', heading: 0 }], source);
  const before = new Map(readZip(source).map((e) => [e.name, e.data]));
  const after = new Map(readZip(result).map((e) => [e.name, e.data]));
  assert.deepEqual([...after.keys()], [...before.keys()]);
  assert.deepEqual(after.get('word/styles.xml'), before.get('word/styles.xml'));
  assert.match(after.get('word/document.xml').toString(), /<w:sectPr>.*<\/w:sectPr><\/w:body>/);
  assert.deepEqual(docxParagraphs(result), [{ text: 'Only this', heading: 0 }]);
  assert.throws(() => docxFromParagraphs(PARAGRAPHS, writeZip([{ name: 'x', data: Buffer.from('y') }])),
    { code: 'document_invalid' });
});

const soffice = spawnSync('soffice', ['--version'], { encoding: 'utf8' }).status === 0;

test('LibreOffice reads the written document\'s text', { skip: !soffice && 'needs LibreOffice' }, (t) => {
  const dir = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'docx-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'out.docx'), docxFromParagraphs(PARAGRAPHS));
  const run = spawnSync('soffice', [`-env:UserInstallation=file://${dir}/profile`, '--headless', '--convert-to',
    'txt:Text', '--outdir', dir, join(dir, 'out.docx')], { encoding: 'utf8', timeout: 240_000 });
  assert.equal(run.status, 0, run.stderr);
  const text = readFileSync(join(dir, 'out.txt'), 'utf8').replace(/^\ufeff/, '');
  assert.deepEqual(text.trim().split(/\r?\n/), PARAGRAPHS.map((p) => p.text.replace('\u0001', '')));
});
