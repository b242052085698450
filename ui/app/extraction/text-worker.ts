// The whole reading of one file, off the page's thread: a large Word file's
// unpacking and scan, or a PDF's parsing, would otherwise hold keys back
// while a person types. The page only schedules.
import { csvText, officeText, plainText, type ExtractionResult } from "./office-text";
import { pdfText } from "./pdf-text";

export type TextKind = "pdf" | "docx" | "xlsx" | "pptx" | "csv" | "txt";

export interface TextRequest {
  id: number;
  kind: TextKind;
  bytes: Uint8Array;
}

// Between a PDF's pages the worker asks to go on (`step`); the page answers
// with `goOn` once the person has paused.
export interface GoOn {
  id: number;
  goOn: true;
}

export type TextReply = { id: number; result: ExtractionResult } | { id: number; error: string } | { id: number; step: true };

export async function readText(kind: TextKind, bytes: Uint8Array, pause: () => Promise<void> = async () => {}): Promise<ExtractionResult> {
  if (kind === "pdf") return pdfText(bytes, pause);
  if (kind === "csv") return csvText(new TextDecoder().decode(bytes));
  if (kind === "txt") return plainText(new TextDecoder().decode(bytes));
  return officeText(kind, bytes);
}

// As a worker: each request answered by its id.
const scope = globalThis as unknown as { document?: unknown; onmessage: unknown; postMessage?: (reply: TextReply) => void };
if (scope.document === undefined && typeof scope.postMessage === "function") {
  const resumes = new Map<number, () => void>();
  scope.onmessage = async (e: MessageEvent<TextRequest | GoOn>) => {
    if ("goOn" in e.data) {
      resumes.get(e.data.id)?.();
      resumes.delete(e.data.id);
      return;
    }
    const { id, kind, bytes } = e.data;
    const pause = () =>
      new Promise<void>((resolve) => {
        resumes.set(id, resolve);
        scope.postMessage!({ id, step: true });
      });
    try {
      scope.postMessage!({ id, result: await readText(kind, bytes, pause) });
    } catch (error) {
      scope.postMessage!({ id, error: String(error) });
    }
  };
}
