// Seeded hostile workbook packages for the sheet editor's reader: the
// fuzzing bench (bench/xlsx_fuzz.ts) and a short seeded run in the unit
// tests draw from the same cases. Each case is a workbook made to press one
// or several bounds at once (many sheets over one large part, a deflate
// bomb behind a small declared size, deep or flat floods of elements, wild
// cell references and entities), then its bytes are damaged at random.

export type Random = () => number;

export function seeded(seed: number): Random {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const int = (r: Random, lo: number, hi: number) => lo + Math.floor(r() * (hi - lo + 1));
const pick = <T>(r: Random, xs: readonly T[]): T => xs[Math.floor(r() * xs.length)]!;

async function deflate(bytes: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([bytes as Uint8Array<ArrayBuffer>]).stream().pipeThrough(new CompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

interface Part {
  name: string;
  raw: Uint8Array | null; // null: `data` is already deflated
  data?: Uint8Array;
  size?: number;
}

// A package of the given parts; sizes and methods as declared, which the
// damage step may turn into lies.
async function pack(parts: Part[], stored: boolean): Promise<Uint8Array> {
  const enc = new TextEncoder();
  const chunks: Uint8Array[] = [];
  const central: Uint8Array[] = [];
  let offset = 0;
  for (const p of parts) {
    const name = enc.encode(p.name);
    const data = p.raw ? (stored ? p.raw : await deflate(p.raw)) : p.data!;
    const size = p.raw ? p.raw.length : p.size!;
    const method = p.raw && stored ? 0 : 8;
    const local = new Uint8Array(30 + name.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034b50, true);
    lv.setUint16(8, method, true);
    lv.setUint32(18, data.length, true);
    lv.setUint32(22, size, true);
    lv.setUint16(26, name.length, true);
    local.set(name, 30);
    const entry = new Uint8Array(46 + name.length);
    const cv = new DataView(entry.buffer);
    cv.setUint32(0, 0x02014b50, true);
    cv.setUint16(10, method, true);
    cv.setUint32(20, data.length, true);
    cv.setUint32(24, size, true);
    cv.setUint16(28, name.length, true);
    cv.setUint32(42, offset, true);
    entry.set(name, 46);
    chunks.push(local, data);
    central.push(entry);
    offset += local.length + data.length;
  }
  const dirSize = central.reduce((n, c) => n + c.length, 0);
  const end = new Uint8Array(22);
  const ev = new DataView(end.buffer);
  ev.setUint32(0, 0x06054b50, true);
  ev.setUint16(8, Math.min(central.length, 0xffff), true);
  ev.setUint16(10, Math.min(central.length, 0xffff), true);
  ev.setUint32(12, dirSize, true);
  ev.setUint32(16, offset, true);
  const out = new Uint8Array(offset + dirSize + 22);
  let at = 0;
  for (const c of [...chunks, ...central, end]) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

const WILD_REFS = ["A1", "XFD1048576", "XFE1", "A1048577", "A0", "ZZZZ9", "A99999999999", "$A$1", "", "1A", "a1"];
const WILD_TEXT = ["&#x110000;", "&#0;", "&#xD800;", "&#99999999999;", "&amp;", "&bogus;", "<![CDATA[x", "]]>", "\u0000", "\uFFFF", "名称"];

function cellXml(r: Random, row: number): string {
  const ref = r() < 0.0005 ? pick(r, WILD_REFS) : null;
  const refAttr = ref === null ? (r() < 0.5 ? ` r="${String.fromCharCode(65 + (row % 26))}${row + 1}"` : "") : ` r="${ref}"`;
  switch (int(r, 0, 5)) {
    case 0: return `<c${refAttr}><v>${int(r, -1e6, 1e6)}</v></c>`;
    case 1: return `<c${refAttr} t="s"><v>${int(r, -2, 50)}</v></c>`;
    case 2: return `<c${refAttr} t="inlineStr"><is><t>${pick(r, WILD_TEXT)}</t></is></c>`;
    case 3: return `<c${refAttr}><f>SUM(A1:A${row})</f><v>1</v></c>`;
    case 4: return `<c${refAttr} s="${int(r, 0, 99)}"/>`;
    default: return `<c${refAttr} t="b"><v>${int(r, 0, 1)}</v></c>`;
  }
}

// A worksheet part of about `bytes` characters in one of several shapes.
function sheetXml(r: Random, bytes: number): string {
  const shape = int(r, 0, 4);
  const head = '<worksheet xmlns="m"><sheetFormatPr defaultRowHeight="15"/><cols><col min="1" max="16384" width="9"/>' +
    `<col min="${int(r, -5, 2e9)}" max="${int(r, -5, 2e9)}" width="3"/></cols><sheetData>`;
  const tail = "</sheetData></worksheet>";
  const out: string[] = [head];
  let length = head.length;
  if (shape === 0 || shape === 1) {
    for (let row = 0; length < bytes; row++) {
      let line = `<row r="${r() < 0.02 ? pick(r, ["0", "-1", "x", "2000000"]) : row + 1}" ht="${int(r, 1, 400)}">`;
      for (let c = int(r, 0, 30); c > 0; c--) line += cellXml(r, row);
      line += "</row>";
      out.push(line);
      length += line.length;
    }
  } else if (shape === 2) {
    const depth = int(r, 1, 4000);
    const open = "<a>".repeat(Math.min(depth, Math.floor(bytes / 7)));
    out.push(open, open.replace(/<a>/g, "</a>"));
  } else if (shape === 3) {
    const unit = pick(r, ["<x/>", "<row/>", "<c/>", "<row><c/></row>", "<!-- -->", "<?p?>"]);
    out.push(unit.repeat(Math.max(1, Math.floor(bytes / unit.length))));
  } else {
    // Unbalanced and broken markup.
    for (let i = 0; length < bytes; i++) {
      const bit = pick(r, ["<row>", "</row>", "<c r=\"A1\">", "</c>", "<v>", "</v>", "<", ">", "</", "<c r='B2'", "&#x41;", pick(r, WILD_TEXT)]);
      out.push(bit);
      length += bit.length;
    }
  }
  out.push(tail);
  return out.join("");
}

function damage(r: Random, bytes: Uint8Array): Uint8Array {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const centralAt: number[] = [];
  for (let at = 0; at + 46 <= bytes.length && centralAt.length < 64; at++) {
    if (view.getUint32(at, true) === 0x02014b50) centralAt.push(at);
    if (centralAt.length === 0 && at > 4096 && r() < 0.5) at = Math.max(at, bytes.length - 300_000);
  }
  for (let n = int(r, 0, 4); n > 0; n--) {
    const at = centralAt.length ? pick(r, centralAt) : -1;
    switch (int(r, 0, 7)) {
      case 0: if (at >= 0) view.setUint32(at + 24, pick(r, [0, 1, 1023, 0xffffffff, int(r, 0, 2 ** 31)]), true); break;
      case 1: if (at >= 0) view.setUint32(at + 20, pick(r, [0, 1, 0xffffffff, int(r, 0, bytes.length)]), true); break;
      case 2: if (at >= 0) view.setUint16(at + 10, pick(r, [0, 8, 9, 12, 99]), true); break;
      case 3: if (at >= 0) view.setUint32(at + 42, pick(r, [0, 0xffffffff, int(r, 0, bytes.length)]), true); break;
      case 4: if (at >= 0) view.setUint16(at + 28, pick(r, [0, 1, 0xffff]), true); break;
      case 5: if (bytes.length >= 22) view.setUint16(bytes.length - 12, pick(r, [0, 1, 4097, 0xffff]), true); break;
      case 6: for (let k = int(r, 1, 16); k > 0; k--) bytes[int(r, 0, bytes.length - 1)] ^= 1 << int(r, 0, 7); break;
      default: return bytes.subarray(0, int(r, 0, bytes.length));
    }
  }
  return bytes;
}

// A deflate stream of `mib` MiB of one byte, made once and shared.
// Module-local: a cache of test inputs, read only by bomb.
const bombs = new Map<number, Uint8Array>();
async function bomb(mib: number): Promise<Uint8Array> {
  let made = bombs.get(mib);
  if (!made) {
    const stream = new ReadableStream<BufferSource>({
      start(c) {
        const chunk = new TextEncoder().encode("<x/>".repeat(256 * 1024)); // 1 MiB
        for (let i = 0; i < mib; i++) c.enqueue(chunk);
        c.close();
      },
    }).pipeThrough(new CompressionStream("deflate-raw"));
    made = new Uint8Array(await new Response(stream).arrayBuffer());
    bombs.set(mib, made);
  }
  return made;
}

export interface FuzzCase {
  label: string;
  bytes: Uint8Array;
}

// The case of `seed`; `scale` (0 to 1) bounds how large its parts grow, so
// a unit test can draw small cases from the same shapes.
export async function fuzzCase(seed: number, scale = 1): Promise<FuzzCase> {
  const r = seeded(seed);
  const enc = new TextEncoder();
  const kind = int(r, 0, 4);
  const sheets = pick(r, [1, 2, 8, 255, 256, 257, int(r, 1, 600)]);
  const shared = r() < 0.5;
  const partBytes = Math.floor(pick(r, [2_000, 20_000, 200_000, 2_000_000, 2_000_000, 8_000_000, 20_000_000, 60_000_000]) * scale);
  const parts: Part[] = [{ name: "[Content_Types].xml", raw: enc.encode("<Types/>") }];
  const ids = Array.from({ length: sheets }, (_, i) => (shared ? 1 : i + 1));
  parts.push({ name: "xl/workbook.xml", raw: enc.encode(`<workbook><sheets>${ids.map((id, i) => `<sheet name="S${i}" sheetId="${i + 1}" r:id="rId${id}"/>`).join("")}</sheets></workbook>`) });
  const distinct = shared ? 1 : Math.min(sheets, 8);
  parts.push({ name: "xl/_rels/workbook.xml.rels", raw: enc.encode(`<Relationships>${ids.map((id) => `<Relationship Id="rId${id}" Target="${id <= distinct ? `worksheets/sheet${id}.xml` : "worksheets/sheet1.xml"}"/>`).join("")}</Relationships>`) });
  parts.push({ name: "xl/sharedStrings.xml", raw: enc.encode(`<sst>${Array.from({ length: 40 }, (_, i) => `<si>${i % 3 ? `<t>s${i}${pick(r, WILD_TEXT)}</t>` : `<r><t>a</t></r><r><t>${i}</t></r>`}</si>`).join("")}</sst>`) });
  parts.push({ name: "xl/styles.xml", raw: enc.encode('<styleSheet><fonts><font><b/></font></fonts><cellXfs><xf fontId="0"/></cellXfs></styleSheet>') });
  let label: string;
  if (kind === 0) {
    label = `bomb ${sheets} sheets`;
    const mib = Math.max(1, Math.floor(pick(r, [8, 64, 256, 1024]) * scale));
    const data = await bomb(mib);
    const size = pick(r, [1024, data.length * 999, data.length * 1001, mib * 1024 * 1024, 0xffffffff]);
    parts.push({ name: "xl/worksheets/sheet1.xml", raw: null, data, size });
  } else {
    label = `${["cells", "many", "mixed", "plain"][kind - 1]} ${sheets} sheets of ${partBytes} B`;
    for (let id = 1; id <= distinct; id++) parts.push({ name: `xl/worksheets/sheet${id}.xml`, raw: enc.encode(sheetXml(r, id === 1 ? partBytes : Math.min(partBytes, 200_000))) });
  }
  let bytes = await pack(parts, r() < 0.3);
  if (r() < 0.45) {
    bytes = damage(r, bytes);
    label += " damaged";
  }
  return { label, bytes };
}
