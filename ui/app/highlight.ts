// Search highlights count Unicode scalar values, not UTF-16 units.

export interface Segment {
  text: string;
  hit: boolean;
}

export function splitHighlight(text: string, start: number, end: number): Segment[] {
  const chars = Array.from(text);
  const s = Math.max(0, Math.min(start, chars.length));
  const e = Math.max(s, Math.min(end, chars.length));
  const parts: Segment[] = [];
  if (s > 0) parts.push({ text: chars.slice(0, s).join(""), hit: false });
  if (e > s) parts.push({ text: chars.slice(s, e).join(""), hit: true });
  if (e < chars.length) parts.push({ text: chars.slice(e).join(""), hit: false });
  return parts;
}

// The UTF-16 offset in `text` of a 1-based line and a 1-based column counted
// in scalar values; clamped to the text.
export function offsetOf(text: string, line: number, column: number): number {
  let pos = 0;
  for (let l = 1; l < line; l++) {
    const nl = text.indexOf("\n", pos);
    if (nl < 0) return text.length;
    pos = nl + 1;
  }
  let col = 1;
  while (col < column && pos < text.length && text[pos] !== "\n") {
    const code = text.codePointAt(pos)!;
    pos += code > 0xffff ? 2 : 1;
    col++;
  }
  return pos;
}

// Search input the command accepts: at most 256 scalar values, no control characters.
export function searchableQuery(query: string): string | null {
  const cleaned = Array.from(query.replace(/[\u0000-\u001f\u007f-\u009f]/g, " "));
  if (cleaned.join("").trim() === "") return null;
  return cleaned.slice(0, 256).join("");
}
