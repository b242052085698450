// The office, CSV and plain-text readers, off the page's thread: a large
// Word file's unpacking and scan would otherwise hold keys back while a
// person types.
import { csvText, officeText, plainText, type ExtractionResult } from "./office-text";

export type TextKind = "docx" | "xlsx" | "pptx" | "csv" | "txt";

export interface TextRequest {
  id: number;
  kind: TextKind;
  bytes: Uint8Array;
}

export type TextReply = { id: number; result: ExtractionResult } | { id: number; error: string };

export async function readText(kind: TextKind, bytes: Uint8Array): Promise<ExtractionResult> {
  if (kind === "csv") return csvText(new TextDecoder().decode(bytes));
  if (kind === "txt") return plainText(new TextDecoder().decode(bytes));
  return officeText(kind, bytes);
}

// As a worker: one request at a time, each answered by its id.
const scope = globalThis as unknown as { document?: unknown; onmessage: unknown; postMessage?: (reply: TextReply) => void };
if (scope.document === undefined && typeof scope.postMessage === "function") {
  scope.onmessage = async (e: MessageEvent<TextRequest>) => {
    const { id, kind, bytes } = e.data;
    try {
      scope.postMessage!({ id, result: await readText(kind, bytes) });
    } catch (error) {
      scope.postMessage!({ id, error: String(error) });
    }
  };
}
