// Crafts from the model's call: the entry page with its companions in the
// shape the craft library's delivery takes, and refusals for a page that is
// no HTML, companion data that is no JSON and texts past the event's bound.
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { CRAFT_TEXT_CHARS, craftPage, craftSkill } from '../craft.mjs';
import { isUuid } from '../worker.mjs';

test('a craft holds its entry page and the companions given', () => {
  const { craft } = craftPage({ title: '  潮汐  ', html: '<h1>Tide</h1>', markdown: '# Tide', data: '{"n":1}' });
  assert.ok(isUuid(craft.artifactId));
  assert.equal(craft.revision, 1);
  assert.equal(craft.title, '潮汐');
  assert.deepEqual(craft.files, [{ name: 'index.html', text: '<h1>Tide</h1>' }, { name: 'content.md', text: '# Tide' },
    { name: 'data.json', text: '{"n":1}' }]);
  assert.deepEqual(craftPage({ title: 't', html: '<p>x</p>' }).craft.files.map((f) => f.name), ['index.html']);
});

test('a page without markup, bad data or too much text is refused', () => {
  for (const [args, error] of [
    [{ title: 't', html: 'plain words' }, 'craft_html_invalid'],
    [{ title: 't', html: '' }, 'craft_html_invalid'],
    [{ title: 't', html: '<p>x</p>', data: '{broken' }, 'craft_data_invalid'],
    [{ title: 't', html: `<p>${'x'.repeat(CRAFT_TEXT_CHARS)}</p>` }, 'resource_limit'],
  ]) assert.deepEqual(craftPage(args), { error }, JSON.stringify(args).slice(0, 60));
});

test('the craft skill counts only when its instructions are there', (t) => {
  const root = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'craft-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  assert.equal(craftSkill(root).text, null);
  mkdirSync(join(root, 'craft'));
  writeFileSync(join(root, 'craft', 'SKILL.md'), 'craft/SKILL.md\n');
  assert.equal(craftSkill(root).text, null);
  writeFileSync(join(root, 'craft', 'SKILL.md'), 'Use one column.\n');
  assert.equal(craftSkill(root).text, 'Use one column.');
});
