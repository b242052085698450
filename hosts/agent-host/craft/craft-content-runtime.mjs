// The craft content runtime: turns a craft (a title and sections an agent
// wrote, laid out by one of the craft resource templates) into the members
// of a craft delivery: "data.json" (the content and template it was made
// from), "cover.png" (the cover, rasterised here), "README.md" (a Markdown
// companion) and last the entry page "index.html", which shows the cover
// and the text with inline styles only (no script, no outside resource).
// The result is the command `craft_save_delivery` takes.
//
// Rasterising: a native renderer ("craft-skia.node") is not part of this
// build. The file of that name is a descriptor ({"format":
// "ostrel-craft-raster/v1", "renderer": "javascript"}); the runtime reads it
// as data and draws with its own rasteriser: filled rectangles and the
// glyphs of the bundled TrueType fonts (craft-font.otf, a sans with Chinese;
// craft-serif.otf, a Latin serif that falls back to the sans; quadratic
// outlines, non-zero winding, 4x4 coverage samples), encoded as PNG with
// node:zlib. A character neither font has is drawn as the missing glyph. An absent descriptor means the same renderer; a file of
// another shape is refused ("craft_renderer_invalid"), so a broken bundle
// never passes for a working one.
//
// Usage as a program: node craft-content-runtime.mjs <template.json>
// <content.json> <artifactId> <revision>; the command JSON on stdout.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

export class CraftError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

const here = dirname(fileURLToPath(import.meta.url));
const TITLE_MAX = 200;
const SECTIONS_MAX = 40;
const TEXT_MAX = 20000;
const CANVAS_MAX = 4096;

// ---- the renderer descriptor ----------------------------------------------
export function rendererFor(runtimeDir = here) {
  let bytes;
  try {
    bytes = readFileSync(join(runtimeDir, 'craft-skia.node'));
  } catch {
    return 'javascript';
  }
  let descriptor;
  try {
    descriptor = JSON.parse(bytes.toString('utf8'));
  } catch {
    throw new CraftError('craft_renderer_invalid');
  }
  if (!descriptor || descriptor.format !== 'ostrel-craft-raster/v1' || descriptor.renderer !== 'javascript') {
    throw new CraftError('craft_renderer_invalid');
  }
  return 'javascript';
}

// ---- PNG ------------------------------------------------------------------
const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// RGB pixels (3 bytes each, rows top to bottom) as a PNG file.
export function encodePng(width, height, rgb) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * (width * 3 + 1)] = 0;
    rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// ---- TrueType outlines ------------------------------------------------------
// A TrueType font, or the first font of a TrueType collection (whose table
// offsets count from the start of the file too).
export function loadFont(bytes) {
  const view = Buffer.from(bytes);
  if (view.length < 12) throw new CraftError('craft_font_invalid');
  const base = view.toString('ascii', 0, 4) === 'ttcf' ? view.readUInt32BE(12) : 0;
  const tables = {};
  const count = view.readUInt16BE(base + 4);
  for (let i = 0; i < count; i += 1) {
    const at = base + 12 + i * 16;
    tables[view.toString('ascii', at, at + 4)] = { offset: view.readUInt32BE(at + 8), length: view.readUInt32BE(at + 12) };
  }
  for (const name of ['cmap', 'head', 'hhea', 'hmtx', 'loca', 'glyf', 'maxp']) {
    if (!tables[name]) throw new CraftError('craft_font_invalid');
  }
  const head = tables.head.offset;
  const unitsPerEm = view.readUInt16BE(head + 18);
  const longLoca = view.readInt16BE(head + 50) === 1;
  const glyphCount = view.readUInt16BE(tables.maxp.offset + 4);
  const metrics = view.readUInt16BE(tables.hhea.offset + 34);
  const ascender = view.readInt16BE(tables.hhea.offset + 4);
  // cmap: the Unicode BMP subtable, format 4.
  const cmap = tables.cmap.offset;
  let sub = null;
  for (let i = 0; i < view.readUInt16BE(cmap + 2); i += 1) {
    const platform = view.readUInt16BE(cmap + 4 + i * 8);
    const encoding = view.readUInt16BE(cmap + 6 + i * 8);
    const offset = cmap + view.readUInt32BE(cmap + 8 + i * 8);
    if ((platform === 3 && encoding === 1) || platform === 0) {
      if (view.readUInt16BE(offset) === 4) sub = offset;
    }
  }
  if (sub === null) throw new CraftError('craft_font_invalid');
  const segments = view.readUInt16BE(sub + 6) / 2;
  const ends = sub + 14;
  const starts = ends + segments * 2 + 2;
  const deltas = starts + segments * 2;
  const ranges = deltas + segments * 2;
  function glyphIndex(code) {
    if (code > 0xffff) return 0;
    for (let i = 0; i < segments; i += 1) {
      if (view.readUInt16BE(ends + i * 2) < code) continue;
      const start = view.readUInt16BE(starts + i * 2);
      if (start > code) return 0;
      const delta = view.readInt16BE(deltas + i * 2);
      const range = view.readUInt16BE(ranges + i * 2);
      if (range === 0) return (code + delta) & 0xffff;
      const at = ranges + i * 2 + range + (code - start) * 2;
      const glyph = view.readUInt16BE(at);
      return glyph === 0 ? 0 : (glyph + delta) & 0xffff;
    }
    return 0;
  }
  const locaAt = (i) => (longLoca ? view.readUInt32BE(tables.loca.offset + i * 4) : view.readUInt16BE(tables.loca.offset + i * 2) * 2);
  function advance(glyph) {
    const i = Math.min(glyph, metrics - 1);
    return view.readUInt16BE(tables.hmtx.offset + i * 4);
  }
  // Contours of a glyph as lists of on-curve and off-curve points.
  function contours(glyph, depth = 0) {
    if (glyph >= glyphCount || depth > 4) return [];
    const start = locaAt(glyph);
    if (locaAt(glyph + 1) === start) return [];
    let p = tables.glyf.offset + start;
    const n = view.readInt16BE(p);
    if (n < 0) return composite(p + 10, depth);
    const endPts = [];
    for (let i = 0; i < n; i += 1) endPts.push(view.readUInt16BE(p + 10 + i * 2));
    const points = n === 0 ? 0 : endPts[n - 1] + 1;
    p += 10 + n * 2;
    p += 2 + view.readUInt16BE(p);
    const flags = [];
    while (flags.length < points) {
      const f = view[p++];
      flags.push(f);
      if (f & 8) {
        for (let r = view[p++]; r > 0; r -= 1) flags.push(f);
      }
    }
    const xs = [];
    const ys = [];
    for (const [list, short, same] of [[xs, 2, 16], [ys, 4, 32]]) {
      let v = 0;
      for (const f of flags) {
        if (f & short) {
          const d = view[p++];
          v += f & same ? d : -d;
        } else if (!(f & same)) {
          v += view.readInt16BE(p);
          p += 2;
        }
        list.push(v);
      }
    }
    const out = [];
    let first = 0;
    for (const end of endPts) {
      const contour = [];
      for (let i = first; i <= end; i += 1) contour.push({ x: xs[i], y: ys[i], on: (flags[i] & 1) === 1 });
      out.push(contour);
      first = end + 1;
    }
    return out;
  }
  function composite(p, depth) {
    const out = [];
    for (;;) {
      const flags = view.readUInt16BE(p);
      const glyph = view.readUInt16BE(p + 2);
      p += 4;
      let dx;
      let dy;
      if (flags & 1) {
        dx = view.readInt16BE(p);
        dy = view.readInt16BE(p + 2);
        p += 4;
      } else {
        dx = view.readInt8(p);
        dy = view.readInt8(p + 1);
        p += 2;
      }
      let a = 1;
      let b = 0;
      let c = 0;
      let d = 1;
      const f2 = (at) => view.readInt16BE(at) / 16384;
      if (flags & 8) {
        a = d = f2(p);
        p += 2;
      } else if (flags & 0x40) {
        a = f2(p);
        d = f2(p + 2);
        p += 4;
      } else if (flags & 0x80) {
        a = f2(p);
        b = f2(p + 2);
        c = f2(p + 4);
        d = f2(p + 6);
        p += 8;
      }
      for (const contour of contours(glyph, depth + 1)) {
        out.push(contour.map((pt) => ({ x: a * pt.x + c * pt.y + dx, y: b * pt.x + d * pt.y + dy, on: pt.on })));
      }
      if (!(flags & 0x20)) return out;
    }
  }
  return { unitsPerEm, ascender, glyphIndex, advance, contours };
}

// Line segments of a contour, quadratic pieces flattened.
function segmentsOf(contour, scale, ox, oy) {
  const pts = contour.map((p) => ({ x: ox + p.x * scale, y: oy - p.y * scale, on: p.on }));
  const full = [];
  for (let i = 0; i < pts.length; i += 1) {
    const a = pts[i];
    const b = pts[(i + 1) % pts.length];
    full.push(a);
    if (!a.on && !b.on) full.push({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2, on: true });
  }
  let startAt = full.findIndex((p) => p.on);
  if (startAt < 0) return [];
  const ring = [...full.slice(startAt), ...full.slice(0, startAt)];
  const lines = [];
  let cur = ring[0];
  for (let i = 1; i <= ring.length; i += 1) {
    const p = ring[i % ring.length];
    if (p.on) {
      lines.push([cur, p]);
      cur = p;
    } else {
      const end = ring[(i + 1) % ring.length];
      let prev = cur;
      for (let s = 1; s <= 8; s += 1) {
        const t = s / 8;
        const q = {
          x: (1 - t) * (1 - t) * cur.x + 2 * (1 - t) * t * p.x + t * t * end.x,
          y: (1 - t) * (1 - t) * cur.y + 2 * (1 - t) * t * p.y + t * t * end.y,
        };
        lines.push([prev, q]);
        prev = q;
      }
      cur = end;
      i += 1;
    }
  }
  return lines;
}

// ---- the canvas ---------------------------------------------------------------
function colour(text) {
  const m = /^#([0-9a-f]{6})$/i.exec(String(text));
  if (!m) throw new CraftError('craft_template_invalid');
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

class Canvas {
  constructor(width, height, background) {
    this.width = width;
    this.height = height;
    this.rgb = Buffer.alloc(width * height * 3);
    this.rect(0, 0, width, height, background);
  }

  blend(x, y, c, alpha) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height || alpha <= 0) return;
    const i = (y * this.width + x) * 3;
    for (let k = 0; k < 3; k += 1) this.rgb[i + k] = Math.round(this.rgb[i + k] * (1 - alpha) + c[k] * alpha);
  }

  rect(x, y, w, h, c) {
    for (let yy = Math.max(0, y); yy < Math.min(this.height, y + h); yy += 1) {
      for (let xx = Math.max(0, x); xx < Math.min(this.width, x + w); xx += 1) this.blend(xx, yy, c, 1);
    }
  }

  // Fills the outline (non-zero winding) with 4x4 samples per pixel.
  fill(lines, c) {
    if (lines.length === 0) return;
    let minY = Infinity;
    let maxY = -Infinity;
    let minX = Infinity;
    let maxX = -Infinity;
    for (const [a, b] of lines) {
      minY = Math.min(minY, a.y, b.y);
      maxY = Math.max(maxY, a.y, b.y);
      minX = Math.min(minX, a.x, b.x);
      maxX = Math.max(maxX, a.x, b.x);
    }
    const x0 = Math.max(0, Math.floor(minX));
    const x1 = Math.min(this.width - 1, Math.ceil(maxX));
    for (let py = Math.max(0, Math.floor(minY)); py <= Math.min(this.height - 1, Math.ceil(maxY)); py += 1) {
      const cover = new Float32Array(x1 - x0 + 2);
      for (let sy = 0; sy < 4; sy += 1) {
        const y = py + (sy + 0.5) / 4;
        const crossings = [];
        for (const [a, b] of lines) {
          if ((a.y <= y && b.y > y) || (b.y <= y && a.y > y)) {
            crossings.push({ x: a.x + ((y - a.y) / (b.y - a.y)) * (b.x - a.x), w: b.y > a.y ? 1 : -1 });
          }
        }
        crossings.sort((p, q) => p.x - q.x);
        let winding = 0;
        for (let i = 0; i + 1 < crossings.length; i += 1) {
          winding += crossings[i].w;
          if (winding === 0) continue;
          for (let sx = 0; sx < 4; sx += 1) {
            for (let px = Math.max(x0, Math.floor(crossings[i].x)); px <= Math.min(x1, Math.ceil(crossings[i + 1].x)); px += 1) {
              const x = px + (sx + 0.5) / 4;
              if (x >= crossings[i].x && x < crossings[i + 1].x) cover[px - x0] += 1 / 16;
            }
          }
        }
      }
      for (let px = x0; px <= x1; px += 1) this.blend(px, py, c, Math.min(1, cover[px - x0]));
    }
  }

  // Draws `text` from its top-left corner, wrapped at `maxWidth`; the
  // height used.
  // `fonts`: the template's font first, then the fallback for characters
  // it lacks (the serif has no Chinese).
  text(fonts, text, x, y, size, c, maxWidth, maxLines) {
    const lineHeight = Math.round(size * 1.3);
    const lines = wrap(fonts, text, size, maxWidth).slice(0, maxLines);
    const ascent = (fonts[0].ascender * size) / fonts[0].unitsPerEm;
    lines.forEach((line, n) => {
      let pen = x;
      const baseline = y + n * lineHeight + ascent;
      for (const ch of line) {
        const { font, glyph } = pick(fonts, ch);
        const scale = size / font.unitsPerEm;
        // All contours at once: an inner contour winds the other way and
        // cuts its hole.
        this.fill(font.contours(glyph).flatMap((contour) => segmentsOf(contour, scale, pen, baseline)), c);
        pen += font.advance(glyph) * scale;
      }
    });
    return lines.length * lineHeight;
  }
}

// The first font that has the character, else the first font's missing glyph.
function pick(fonts, ch) {
  const code = ch.codePointAt(0);
  for (const font of fonts) {
    const glyph = font.glyphIndex(code);
    if (glyph !== 0) return { font, glyph };
  }
  return { font: fonts[0], glyph: 0 };
}

// Lines of at most `maxWidth` pixels: broken at spaces, or between any two
// characters of a run without spaces (Chinese text has none).
function wrap(fonts, text, size, maxWidth) {
  const advance = (ch) => {
    const { font, glyph } = pick(fonts, ch);
    return (font.advance(glyph) * size) / font.unitsPerEm;
  };
  const width = (s) => [...s].reduce((w, ch) => w + advance(ch), 0);
  const out = [];
  for (const paragraph of String(text).split('\n')) {
    let line = '';
    for (const ch of paragraph) {
      if (width(line + ch) <= maxWidth || line === '') {
        line += ch;
        continue;
      }
      const space = line.lastIndexOf(' ');
      if (ch !== ' ' && space > 0) {
        out.push(line.slice(0, space));
        line = line.slice(space + 1) + ch;
      } else {
        out.push(line);
        line = ch === ' ' ? '' : ch;
      }
    }
    out.push(line);
  }
  return out;
}

// ---- content and templates --------------------------------------------------------
function checkText(value, max) {
  if (typeof value !== 'string' || value.length === 0 || value.length > max || value.includes('\u0000')) {
    throw new CraftError('craft_content_invalid');
  }
  return value;
}

export function checkContent(content) {
  if (!content || typeof content !== 'object') throw new CraftError('craft_content_invalid');
  const title = checkText(content.title, TITLE_MAX);
  const subtitle = content.subtitle === undefined ? null : checkText(content.subtitle, TITLE_MAX);
  if (!Array.isArray(content.sections) || content.sections.length === 0 || content.sections.length > SECTIONS_MAX) {
    throw new CraftError('craft_content_invalid');
  }
  const sections = content.sections.map((s) => ({
    heading: s && s.heading !== undefined ? checkText(s.heading, TITLE_MAX) : null,
    body: checkText(s && s.body, TEXT_MAX),
  }));
  const tags = content.tags === undefined ? [] : content.tags;
  if (!Array.isArray(tags) || tags.length > 10) throw new CraftError('craft_content_invalid');
  return { title, subtitle, sections, tags: tags.map((t) => checkText(t, 40)) };
}

export function checkTemplate(template) {
  if (!template || typeof template !== 'object' || typeof template.id !== 'string') throw new CraftError('craft_template_invalid');
  const { width, height } = template.canvas ?? {};
  if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height) || width < 64 || height < 64 ||
      width > CANVAS_MAX || height > CANVAS_MAX) throw new CraftError('craft_template_invalid');
  const palette = template.palette ?? {};
  for (const key of ['background', 'foreground', 'accent', 'muted']) colour(palette[key]);
  if (!['craft-font.otf', 'craft-serif.otf'].includes(template.font)) throw new CraftError('craft_template_invalid');
  const type = template.type ?? {};
  for (const key of ['title', 'body']) {
    if (!Number.isSafeInteger(type[key]) || type[key] < 8 || type[key] > 400) throw new CraftError('craft_template_invalid');
  }
  return template;
}

// The template's limits for what the model writes (each optional).
function withinLimits(content, limits) {
  if (limits === undefined) return;
  if (!limits || typeof limits !== 'object') throw new CraftError('craft_template_invalid');
  const over = (value, limit) => limit !== undefined && (!Number.isSafeInteger(limit) || value > limit);
  if (over([...content.title].length, limits.title) || over(content.sections.length, limits.sections) ||
      content.sections.some((s) => over([...s.body].length, limits.sectionBody))) {
    throw new CraftError('craft_content_limit');
  }
}

const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function cover(template, content, fontDir) {
  const { width, height } = template.canvas;
  const p = template.palette;
  const fallback = template.font === 'craft-font.otf' ? [] : ['craft-font.otf'];
  const font = [template.font, ...fallback].map((name) => loadFont(readFileSync(join(fontDir, name))));
  const canvas = new Canvas(width, height, colour(p.background));
  const margin = Math.round(Math.min(width, height) * 0.08);
  canvas.rect(margin, margin, Math.round(width * 0.12), Math.max(4, Math.round(height * 0.012)), colour(p.accent));
  let y = margin * 1.6;
  y += canvas.text(font, content.title, margin, Math.round(y), template.type.title, colour(p.foreground), width - 2 * margin, 3);
  if (content.subtitle) {
    y += canvas.text(font, content.subtitle, margin, Math.round(y + template.type.body * 0.6), template.type.body,
      colour(p.muted), width - 2 * margin, 2);
  }
  if (content.tags.length > 0) {
    canvas.text(font, content.tags.map((t) => `#${t}`).join('  '), margin, height - margin - template.type.body * 1.3,
      template.type.body, colour(p.accent), width - 2 * margin, 1);
  }
  return encodePng(width, height, canvas.rgb);
}

function page(template, content) {
  const p = template.palette;
  const serif = template.font === 'craft-serif.otf';
  const sections = content.sections.map((s) => `<section>${s.heading ? `<h2 style="color:${p.accent}">${escapeHtml(s.heading)}</h2>` : ''}` +
    s.body.split(/\n{2,}/).map((para) => `<p>${escapeHtml(para).replace(/\n/g, '<br>')}</p>`).join('') + '</section>').join('\n');
  return `<!DOCTYPE html>\n<html lang="zh-CN"><head><meta charset="utf-8"><title>${escapeHtml(content.title)}</title>` +
    `<meta name="viewport" content="width=device-width, initial-scale=1"></head>\n` +
    `<body style="margin:0;background:${p.background};color:${p.foreground};font-family:${serif ? 'serif' : 'sans-serif'};line-height:1.7">\n` +
    `<main style="max-width:${Math.min(760, template.canvas.width)}px;margin:0 auto;padding:24px">\n` +
    `<img src="cover.png" alt="${escapeHtml(content.title)}" style="width:100%;height:auto;display:block">\n` +
    `<h1>${escapeHtml(content.title)}</h1>\n${content.subtitle ? `<p style="color:${p.muted}">${escapeHtml(content.subtitle)}</p>\n` : ''}` +
    `${sections}\n${content.tags.length ? `<p style="color:${p.accent}">${content.tags.map((t) => `#${escapeHtml(t)}`).join(' ')}</p>\n` : ''}` +
    `</main></body></html>\n`;
}

function markdown(content) {
  const lines = [`# ${content.title}`, ''];
  if (content.subtitle) lines.push(content.subtitle, '');
  lines.push('![封面](cover.png)', '');
  for (const s of content.sections) {
    if (s.heading) lines.push(`## ${s.heading}`, '');
    lines.push(s.body, '');
  }
  if (content.tags.length) lines.push(content.tags.map((t) => `#${t}`).join(' '), '');
  return lines.join('\n');
}

// The `craft_save_delivery` command of one craft revision.
export function renderCraft({ artifactId, revision, template, content, runtimeDir = here }) {
  rendererFor(runtimeDir);
  const checked = checkContent(content);
  checkTemplate(template);
  withinLimits(checked, template.limits);
  if (typeof artifactId !== 'string' || artifactId.length === 0 || !Number.isSafeInteger(revision) || revision < 1) {
    throw new CraftError('craft_content_invalid');
  }
  const data = { format: 'ostrel-craft/v1', template: template.id, artifactId, revision, content: checked };
  const files = [
    ['data.json', Buffer.from(JSON.stringify(data, null, 2) + '\n', 'utf8')],
    ['cover.png', cover(template, checked, runtimeDir)],
    ['README.md', Buffer.from(markdown(checked), 'utf8')],
    ['index.html', Buffer.from(page(template, checked), 'utf8')],
  ];
  return {
    artifactId,
    revision,
    title: checked.title,
    files: files.map(([name, bytes]) => ({ name, bytes: [...bytes] })),
  };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  try {
    const [templatePath, contentPath, artifactId, revision] = process.argv.slice(2);
    const command = renderCraft({
      artifactId, revision: Number(revision),
      template: JSON.parse(readFileSync(templatePath, 'utf8')), content: JSON.parse(readFileSync(contentPath, 'utf8')),
    });
    process.stdout.write(JSON.stringify(command));
  } catch (error) {
    process.stderr.write(`${error.code ?? error.message}\n`);
    process.exit(1);
  }
}
