// The paragraphs of a DOCX document, read straight from its ZIP package:
// word/document.xml's <w:p> elements with their <w:t> runs. Enough to lay
// the text out for printing; styles, tables and images are left aside.

const LOCAL_HEADER = 0x04034b50;
const CENTRAL_HEADER = 0x02014b50;
const END_OF_DIRECTORY = 0x06054b50;

// Bytes of a job's standard Base64 text.
export function decodeBase64(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

export interface DocxParagraph {
  text: string;
  heading: number; // 0: body text, 1-6: "Heading N" paragraph style
}

function findEnd(view: DataView): number {
  for (let at = view.byteLength - 22; at >= Math.max(0, view.byteLength - 65557); at--) {
    if (view.getUint32(at, true) === END_OF_DIRECTORY) return at;
  }
  throw new Error("not a ZIP package");
}

async function inflate(data: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([data.slice()]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

export async function zipEntry(bytes: Uint8Array, name: string): Promise<Uint8Array | null> {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const end = findEnd(view);
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const decoder = new TextDecoder();
  for (let i = 0; i < count; i++) {
    if (view.getUint32(at, true) !== CENTRAL_HEADER) throw new Error("broken ZIP directory");
    const method = view.getUint16(at + 10, true);
    const compressed = view.getUint32(at + 20, true);
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    const local = view.getUint32(at + 42, true);
    const entryName = decoder.decode(bytes.subarray(at + 46, at + 46 + nameLength));
    if (entryName === name) {
      if (view.getUint32(local, true) !== LOCAL_HEADER) throw new Error("broken ZIP entry");
      const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
      const data = bytes.subarray(start, start + compressed);
      if (method === 0) return data;
      if (method === 8) return inflate(data);
      throw new Error("unsupported ZIP method");
    }
    at += 46 + nameLength + extraLength + commentLength;
  }
  return null;
}

export function paragraphsOf(xml: string): DocxParagraph[] {
  const doc = new DOMParser().parseFromString(xml, "application/xml");
  const out: DocxParagraph[] = [];
  const all = doc.getElementsByTagName("w:p");
  for (let i = 0; i < all.length; i++) {
    const p = all[i];
    let text = "";
    const runs = p.getElementsByTagName("w:t");
    for (let j = 0; j < runs.length; j++) text += runs[j].textContent ?? "";
    const style = p.getElementsByTagName("w:pStyle")[0]?.getAttribute("w:val") ?? "";
    const match = /^Heading([1-6])$/i.exec(style);
    out.push({ text, heading: match ? Number(match[1]) : 0 });
  }
  return out;
}

export async function docxParagraphs(bytes: Uint8Array): Promise<DocxParagraph[]> {
  const body = await zipEntry(bytes, "word/document.xml");
  if (!body) throw new Error("no word/document.xml");
  return paragraphsOf(new TextDecoder().decode(body));
}
