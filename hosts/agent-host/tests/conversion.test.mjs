// Conversion snapshots: each source format reaches each target that needs
// no window, the extension runtime issues the conversion before and
// finalizes it with the output's digest after, and a refused issue or
// finalization hands out nothing.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { conversionMethods, markdownHtml, outputName } from '../conversion.mjs';
import { docxFromParagraphs, docxParagraphs } from '../docx.mjs';
import { HostError } from '../worker.mjs';

const MARKDOWN = '# 标题\n\nA **bold** word and `code`.\n\n- one\n- two\n\n```\n<raw>\n```\n';

function desktop({ refuse } = {}) {
  const requests = [];
  const request = async (key, body) => {
    requests.push({ key, ...body });
    if (refuse === body.action) throw new HostError('authorization_changed');
    return body.action === 'conversionIssue' ? { conversionHandle: 'h-1' } : { authorization: {} };
  };
  return { requests, methods: conversionMethods({ desktopRequest: request }) };
}

const snapshot = (methods, source, target) => methods['conversion.snapshot']({ source, target });
const decoded = (result) => Buffer.from(result.base64, 'base64');

test('each source format converts to each target', async () => {
  const docx = docxFromParagraphs([{ text: 'Word title', heading: 1 }, { text: 'Word body', heading: 0 }]);
  const cases = [
    [{ name: 'note.md', text: MARKDOWN }, 'md', (out) => assert.equal(out.toString(), MARKDOWN)],
    [{ name: 'note.md', text: MARKDOWN }, 'html', (out) => {
      const html = out.toString();
      assert.match(html, /<h1>标题<\/h1>/);
      assert.match(html, /<strong>bold<\/strong>/);
      assert.match(html, /<ul>\n<li>one<\/li>\n<li>two<\/li>\n<\/ul>/);
      assert.match(html, /<pre><code>&lt;raw&gt;<\/code><\/pre>/);
    }],
    [{ name: 'note.md', text: MARKDOWN }, 'docx', (out) => {
      const paragraphs = docxParagraphs(out);
      assert.deepEqual(paragraphs[0], { text: '标题', heading: 1 });
      assert.equal(paragraphs[1].text, 'A bold word and code.');
    }],
    [{ name: 'paper.docx', format: 'docx', base64: docx.toString('base64') }, 'md',
      (out) => assert.equal(out.toString(), '# Word title\n\nWord body\n')],
    [{ name: 'paper.docx', format: 'docx', base64: docx.toString('base64') }, 'html',
      (out) => assert.match(out.toString(), /<h1>Word title<\/h1>\n<p>Word body<\/p>/)],
    [{ name: 'page.html', format: 'html', text: '<html><body><h2>Head</h2><p>One &amp; two</p><script>x()</script></body></html>' },
      'docx', (out) => assert.deepEqual(docxParagraphs(out), [{ text: 'Head', heading: 2 }, { text: 'One & two', heading: 0 }])],
  ];
  for (const [source, target, check] of cases) {
    const { methods } = desktop();
    const result = await snapshot(methods, source, target);
    assert.equal(result.name, outputName(source.name, target));
    assert.ok(Array.isArray(result.warnings));
    check(decoded(result));
  }
});

test('the runtime issues the conversion before and finalizes it with the output digest', async () => {
  const { requests, methods } = desktop();
  const result = await snapshot(methods, { name: 'n.md', text: MARKDOWN }, 'html');
  assert.deepEqual(requests.map((r) => r.action), ['conversionIssue', 'conversionFinal']);
  assert.equal(requests[0].inputDigest, requests[1].inputDigest);
  assert.equal(requests[1].conversionHandle, 'h-1');
  assert.equal(requests[1].outputDigest, `sha256:${createHash('sha256').update(decoded(result)).digest('hex')}`);
  for (const refuse of ['conversionIssue', 'conversionFinal']) {
    const refused = desktop({ refuse });
    await assert.rejects(snapshot(refused.methods, { name: 'n.md', text: MARKDOWN }, 'html'), { code: 'authorization_changed' });
  }
});

test('bad sources and targets are refused before the runtime is asked', async () => {
  for (const [source, target, code] of [
    [{ text: 'x' }, 'odt', 'protocol_error'],
    [null, 'md', 'protocol_error'],
    [{ text: 'x', format: 'rtf' }, 'md', 'CONVERSION_SOURCE_UNSUPPORTED'],
    [{ base64: 'eA' }, 'md', 'CONVERSION_SOURCE_INVALID'],
    [{ text: '' }, 'md', 'CONVERSION_SOURCE_SIZE'],
    [{ format: 'docx', base64: Buffer.from('not a package').toString('base64') }, 'md', 'document_invalid'],
  ]) {
    const { methods } = desktop();
    await assert.rejects(snapshot(methods, source, target), { code }, JSON.stringify(source));
  }
});

test('suggested names keep the base name and stay within the limit', () => {
  for (const [name, target, expected] of [
    ['a/b\\c.md', 'docx', 'a_b_c.docx'], [undefined, 'md', 'document.md'], ['.hidden', 'html', 'document.html'],
    ['x'.repeat(600), 'pdf', `${'x'.repeat(508)}.pdf`],
  ]) assert.equal(outputName(name, target), expected);
  assert.match(markdownHtml('<b>', 't<'), /<title>t&lt;<\/title>/);
});
