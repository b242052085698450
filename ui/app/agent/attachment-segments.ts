// The text an attachment hands the agent host: a text file's bytes decoded,
// a document's text extracted in the page, anything else (a picture, a file
// without readable text) one empty segment, so the file still goes by its
// name. The desktop takes 1 to 4096 segments of at most 1 MiB together.
import { commands } from "../commands";
import { extractText, kindOf } from "../extraction/extraction-runner";
import type { AttachmentStage } from "../wire/agent";

const TEXT_ATTACHMENT = /\.(txt|md|markdown|csv)$/i;
const TEXT_ATTACHMENT_BYTES = 2 * 1024 * 1024;
export const MAX_SEGMENTS = 4096;
export const SEGMENTS_BYTES = 1_048_576;

// The segments kept of `texts`, in order, within the desktop's limits: the
// first texts whole, the one that would pass the size cut short, none after.
export function fitSegments(texts: string[]): { text: string }[] {
  const encoder = new TextEncoder();
  // "[" and "]" around the items, "," between them, {"text":…} each.
  let used = 2;
  const out: { text: string }[] = [];
  for (const text of texts) {
    if (out.length === MAX_SEGMENTS) break;
    const cost = (t: string) => encoder.encode(JSON.stringify({ text: t })).length + (out.length > 0 ? 1 : 0);
    if (used + cost(text) <= SEGMENTS_BYTES) {
      out.push({ text });
      used += cost(text);
      continue;
    }
    // Cut by halves until it fits; a cut inside a surrogate pair is dropped with it.
    let keep = text.length;
    while (keep > 0 && used + cost(text.slice(0, keep)) > SEGMENTS_BYTES) keep = Math.floor(keep / 2);
    if (keep > 0) out.push({ text: text.slice(0, keep).replace(/[\uD800-\uDBFF]$/, "") });
    break;
  }
  return out.length > 0 ? out : [{ text: "" }];
}

async function stagedBytes(conversationId: string, stage: AttachmentStage, limit: number): Promise<Uint8Array> {
  const bytes = new Uint8Array(limit);
  let offset = 0;
  while (offset < limit) {
    const chunk = await commands.read_agent_attachment_chunk({ conversationId, sourceRef: stage.sourceRef, offset });
    if (!Array.isArray(chunk) || chunk.length === 0) break;
    const take = Math.min(chunk.length, limit - offset);
    bytes.set(chunk.slice(0, take), offset);
    offset += take;
  }
  return bytes.subarray(0, offset);
}

export async function attachmentSegments(conversationId: string, stage: AttachmentStage): Promise<{ text: string }[]> {
  const size = typeof stage.size === "number" ? stage.size : 0;
  const name = stage.name ?? "";
  if (size === 0) return fitSegments([]);
  if (TEXT_ATTACHMENT.test(name)) {
    const bytes = await stagedBytes(conversationId, stage, Math.min(size, TEXT_ATTACHMENT_BYTES));
    // A cut inside a character at the limit decodes to one replacement character.
    return fitSegments([new TextDecoder("utf-8").decode(bytes)]);
  }
  if (!kindOf(name)) return fitSegments([]);
  const extracted = await extractText(name, await stagedBytes(conversationId, stage, size));
  return fitSegments(extracted.segments.map((s) => s.text));
}
