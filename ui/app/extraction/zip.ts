// A small reader of ZIP packages (the container of DOCX, XLSX and PPTX):
// the central directory gives the names, each entry is inflated with the
// browser's own DecompressionStream. An entry that inflates past its limit
// is refused, so a crafted package cannot take the page's memory. Before
// each entry and between steps of its inflating the reader awaits `pause`,
// so whoever schedules the reading can hold it off.
export class ZipError extends Error {}

export type Pause = () => Promise<void>;

// Inflated bytes between two pauses.
export const INFLATE_STEP = 256 * 1024;

export interface ZipEntry {
  name: string;
  method: number;
  compressedSize: number;
  size: number;
  localOffset: number;
  flags: number; // general purpose bits: bit 0 marks an encrypted entry
}

const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;
export const ENTRY_LIMIT = 64 * 1024 * 1024;

export class ZipPackage {
  private readonly view: DataView;
  readonly entries = new Map<string, ZipEntry>();
  // Central-directory records read, and whether a name came twice (the map
  // keeps the last): callers that bound a package look at both.
  records = 0;
  repeatedName = false;

  constructor(
    private readonly bytes: Uint8Array,
    readonly pause: Pause = async () => {},
  ) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.readDirectory();
  }

  private readDirectory(): void {
    const { view, bytes } = this;
    let eocd = -1;
    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 22 - 0xffff); i--) {
      if (view.getUint32(i, true) === EOCD) {
        eocd = i;
        break;
      }
    }
    if (eocd < 0) throw new ZipError("not a zip package");
    const count = view.getUint16(eocd + 10, true);
    let at = view.getUint32(eocd + 16, true);
    const names = new TextDecoder();
    for (let n = 0; n < count; n++) {
      if (at + 46 > bytes.length || view.getUint32(at, true) !== CENTRAL) throw new ZipError("damaged central directory");
      const nameLength = view.getUint16(at + 28, true);
      const extra = view.getUint16(at + 30, true);
      const comment = view.getUint16(at + 32, true);
      if (at + 46 + nameLength > bytes.length) throw new ZipError("damaged central directory");
      const name = names.decode(bytes.subarray(at + 46, at + 46 + nameLength));
      if (this.entries.has(name)) this.repeatedName = true;
      this.records++;
      this.entries.set(name, {
        name,
        method: view.getUint16(at + 10, true),
        compressedSize: view.getUint32(at + 20, true),
        size: view.getUint32(at + 24, true),
        localOffset: view.getUint32(at + 42, true),
        flags: view.getUint16(at + 8, true),
      });
      at += 46 + nameLength + extra + comment;
    }
  }

  names(): string[] {
    return [...this.entries.keys()];
  }

  async read(name: string, limit = ENTRY_LIMIT): Promise<Uint8Array> {
    const entry = this.entries.get(name);
    if (!entry) throw new ZipError(`missing entry ${name}`);
    await this.pause();
    const { view, bytes } = this;
    const at = entry.localOffset;
    if (at + 30 > bytes.length || view.getUint32(at, true) !== LOCAL) throw new ZipError(`damaged entry ${name}`);
    const start = at + 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true);
    const end = start + entry.compressedSize;
    if (end > bytes.length) throw new ZipError(`truncated entry ${name}`);
    const raw = bytes.subarray(start, end);
    if (entry.method === 0) {
      if (raw.length > limit) throw new ZipError(`entry too large ${name}`);
      return raw;
    }
    if (entry.method !== 8) throw new ZipError(`unsupported compression in ${name}`);
    return inflate(raw, limit, name, this.pause);
  }

  async text(name: string): Promise<string> {
    return new TextDecoder().decode(await this.read(name));
  }
}

async function inflate(raw: Uint8Array, limit: number, name: string, pause: Pause): Promise<Uint8Array> {
  const stream = new Blob([raw as Uint8Array<ArrayBuffer>]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  const reader = stream.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  let next = INFLATE_STEP;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) {
        await reader.cancel();
        throw new ZipError(`entry too large ${name}`);
      }
      parts.push(value);
      if (total >= next) {
        next = total + INFLATE_STEP;
        await pause();
      }
    }
  } catch (error) {
    if (error instanceof ZipError) throw error;
    throw new ZipError(`damaged entry ${name}`);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
