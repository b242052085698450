// Files dropped on the agent's compose box, sent to the desktop in chunks
// as a staged attachment; a staged file's original opened again; a vault
// granted to the agent as a working folder.
import { commands } from "../commands";
import type { AttachmentStage } from "../wire/agent";

// The desktop takes at most this many bytes in one chunk.
export const UPLOAD_CHUNK = 256 * 1024;
export const UPLOAD_LIMIT = 8 * 1024 * 1024;

// The kinds the desktop stages: by the text after the last dot, in any case.
const ATTACHABLE = new Set(["txt", "md", "markdown", "pdf", "docx", "pptx", "xlsx", "csv", "png", "jpg", "jpeg", "webp"]);
export function attachable(name: string): boolean {
  return ATTACHABLE.has(name.slice(name.lastIndexOf(".") + 1).toLowerCase());
}

// The chunks of `size` bytes: offsets and lengths, in order.
export function chunksOf(size: number, chunk = UPLOAD_CHUNK): { offset: number; length: number }[] {
  const out: { offset: number; length: number }[] = [];
  for (let offset = 0; offset < size; offset += chunk) out.push({ offset, length: Math.min(chunk, size - offset) });
  return out;
}

export async function uploadAttachment(conversationId: string, file: File, progress: (sent: number) => void): Promise<AttachmentStage> {
  // The desktop refuses an empty file or one past the limit.
  if (file.size === 0 || file.size > UPLOAD_LIMIT) throw new Error("resource_limit");
  const bytes = new Uint8Array(await file.arrayBuffer());
  let stage = null as AttachmentStage | null;
  for (const { offset, length } of chunksOf(bytes.length)) {
    stage = await commands.upload_agent_attachment({
      conversationId,
      name: file.name,
      size: bytes.length,
      sourceRef: stage?.sourceRef ?? null,
      offset,
      bytes: Array.from(bytes.subarray(offset, offset + length)),
    });
    progress(offset + length);
  }
  return { ...stage!, name: file.name, size: bytes.length };
}

export function openOriginal(conversationId: string, sourceRef: string): Promise<string | null> {
  return commands.agent_attachment_original({ conversationId, sourceRef });
}

export function grantVault(conversationId: string, rootRef: string): Promise<unknown> {
  return commands.approve_agent_vault_directory({ conversationId, rootRef });
}
