// The craft content runtime of the runtime folder: each craft template's
// craft becomes a delivery whose members follow the delivery rules, whose
// cover is a PNG of the template's size with the title drawn in it, and
// whose page holds no script; bad content and a renderer file of another
// shape are refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';

const runtime = process.env.OSTREL_RUNTIME_DIR;
const { renderCraft, rendererFor, encodePng, CraftError } = await import(join(runtime, 'craft-content-runtime.mjs'));
const TEMPLATES = ['craft/resources/x-build-in-public.json', 'craft-xiaohongshu/resources/magazine-note.json',
  'craft-wechat/resources/editorial-article.json'];
const CONTENT = {
  title: 'Harbour notes', subtitle: 'What we learned this week',
  sections: [{ heading: 'Built', body: 'A graph of links.\n\nIt <b>works</b> & shows backlinks.' }, { body: 'Next: clipping.' }],
  tags: ['notes', 'build'],
};

// The pixels of a truecolour PNG without interlace, filter 0 rows only (as
// the runtime writes them).
function decodePng(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let at = 8;
  let width = 0;
  let height = 0;
  const data = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('ascii', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.deepEqual([body[8], body[9], body[12]], [8, 2, 0]);
    }
    if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  assert.equal(raw.length, (width * 3 + 1) * height);
  return { width, height, pixel: (x, y) => [...raw.subarray(y * (width * 3 + 1) + 1 + x * 3, y * (width * 3 + 1) + 4 + x * 3)] };
}

test('each template renders a delivery with a cover of its size, its title drawn, and a page without script', () => {
  for (const name of TEMPLATES) {
    const template = JSON.parse(readFileSync(join(runtime, name), 'utf8'));
    const command = renderCraft({ artifactId: `art-${template.id}`, revision: 3, template, content: CONTENT, runtimeDir: runtime });
    assert.equal(command.title, 'Harbour notes');
    const names = command.files.map((f) => f.name);
    assert.deepEqual(names, ['data.json', 'cover.png', 'README.md', 'index.html']);
    for (const f of command.files) assert.ok(f.bytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255));
    const file = (n) => Buffer.from(command.files.find((f) => f.name === n).bytes);
    const png = decodePng(file('cover.png'));
    assert.deepEqual([png.width, png.height], [template.canvas.width, template.canvas.height], name);
    // Glyph pixels in the title's band: the foreground colour appears there.
    const fg = parseInt(template.palette.foreground.slice(1), 16);
    const near = (p) => Math.abs(p[0] - (fg >> 16)) + Math.abs(p[1] - ((fg >> 8) & 255)) + Math.abs(p[2] - (fg & 255)) < 40;
    const margin = Math.round(Math.min(png.width, png.height) * 0.08);
    let inked = 0;
    for (let y = margin; y < margin * 1.6 + template.type.title * 1.3 * 2; y += 1) {
      for (let x = margin; x < png.width - margin; x += 1) if (near(png.pixel(x, y))) inked += 1;
    }
    assert.ok(inked > template.type.title * 10, `${name}: ${inked} title pixels`);
    const html = file('index.html').toString('utf8');
    assert.ok(html.includes('<img src="cover.png"'));
    assert.ok(html.includes('It &lt;b&gt;works&lt;/b&gt; &amp; shows backlinks.'));
    assert.equal(/<script|\son\w+=|https?:/i.test(html), false, html);
    const data = JSON.parse(file('data.json').toString('utf8'));
    assert.deepEqual([data.template, data.revision, data.content.sections.length], [template.id, 3, 2]);
    assert.match(file('README.md').toString('utf8'), /^# Harbour notes\n[\s\S]*!\[封面\]\(cover\.png\)[\s\S]*## Built/);
  }
});

test('content outside the rules or the template limits is refused before anything is drawn', () => {
  const template = JSON.parse(readFileSync(join(runtime, TEMPLATES[1]), 'utf8'));
  const cases = [
    [{ ...CONTENT, title: '' }, 'craft_content_invalid'],
    [{ ...CONTENT, sections: [] }, 'craft_content_invalid'],
    [{ ...CONTENT, sections: [{ heading: 'x' }] }, 'craft_content_invalid'],
    [{ ...CONTENT, tags: 'notes' }, 'craft_content_invalid'],
    [{ ...CONTENT, title: 'a\u0000b' }, 'craft_content_invalid'],
    [{ ...CONTENT, title: '长'.repeat(21) }, 'craft_content_limit'],
    [{ ...CONTENT, sections: Array.from({ length: 10 }, () => ({ body: 'x' })) }, 'craft_content_limit'],
  ];
  for (const [content, code] of cases) {
    assert.throws(() => renderCraft({ artifactId: 'a', revision: 1, template, content, runtimeDir: runtime }),
      (e) => e instanceof CraftError && e.code === code, JSON.stringify(content).slice(0, 80));
  }
  assert.throws(() => renderCraft({ artifactId: 'a', revision: 1, template: { ...template, font: '../x.otf' }, content: CONTENT, runtimeDir: runtime }),
    (e) => e.code === 'craft_template_invalid');
});

test('the renderer file is read as data: a descriptor or none draws here, anything else is refused', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'craft-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  assert.equal(rendererFor(dir), 'javascript');
  copyFileSync(join(runtime, 'craft-skia.node'), join(dir, 'craft-skia.node'));
  assert.equal(rendererFor(dir), 'javascript');
  for (const bytes of [Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1]), Buffer.from('{"format":"other"}'), Buffer.from('craft-skia.node\n')]) {
    writeFileSync(join(dir, 'craft-skia.node'), bytes);
    assert.throws(() => rendererFor(dir), (e) => e.code === 'craft_renderer_invalid');
  }
});

test('the PNG encoder writes what a decoder reads back', () => {
  const rgb = Buffer.alloc(7 * 5 * 3);
  for (let i = 0; i < rgb.length; i += 1) rgb[i] = (i * 37) & 255;
  const png = decodePng(encodePng(7, 5, rgb));
  assert.deepEqual(png.pixel(6, 4), [...rgb.subarray(rgb.length - 3)]);
  assert.deepEqual(png.pixel(0, 0), [...rgb.subarray(0, 3)]);
});
