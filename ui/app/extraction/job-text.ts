// A job's reply read straight into its bytes. The core writes a file's bytes
// as a JSON array of numbers, the job's last member; JSON.parse would make
// an array of millions of values, then a typed copy of it, and leave both to
// the collector, all while the page's thread waits for a share of the CPU.
// Anything but the core's own compact form is left to JSON.parse.
import type { JobHead } from "../wire/extraction";

export interface ParsedJob extends JobHead {
  bytes: Uint8Array;
}

const KEY = '"bytes":[';

function generic(text: string): ParsedJob | null {
  const value = JSON.parse(text) as (JobHead & { bytes: number[] }) | null;
  if (value === null) return null;
  return { relPath: value.relPath, stableId: value.stableId, sourceHash: value.sourceHash, bytes: Uint8Array.from(value.bytes) };
}

// The numbers of text[from, to) into bytes; -1 at anything but decimals 0–255 between commas.
function scan(text: string, from: number, to: number, bytes: Uint8Array): number {
  let count = 0;
  let value = -1;
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c >= 48 && c <= 57) {
      // A leading zero only as the whole number.
      if (value === 0) return -1;
      value = value < 0 ? c - 48 : value * 10 + (c - 48);
      if (value > 255) return -1;
    } else if (c === 44 && value >= 0) {
      bytes[count++] = value;
      value = -1;
    } else {
      return -1;
    }
  }
  if (value >= 0) bytes[count++] = value;
  else if (count > 0) return -1;
  return count;
}

export function parseJob(text: string): ParsedJob | null {
  const at = text.indexOf(KEY);
  const end = at < 0 ? -1 : text.indexOf("]", at + KEY.length);
  // The array must close the object: `]}` and nothing after.
  if (at < 0 || end !== text.length - 2 || text.charCodeAt(end + 1) !== 125) return generic(text);
  const from = at + KEY.length;
  const bytes = new Uint8Array((end - from + 1) >> 1);
  const count = scan(text, from, end, bytes);
  if (count < 0) return generic(text);
  const head = JSON.parse(text.slice(0, at) + '"bytes":[]}') as JobHead & { bytes: unknown };
  return { relPath: head.relPath, stableId: head.stableId, sourceHash: head.sourceHash, bytes: bytes.slice(0, count) };
}
