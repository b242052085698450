// The whole reading of one file, off the page's thread: a large Word file's
// unpacking and scan, or a PDF's parsing, would otherwise hold keys back
// while a person types. The page only schedules.
import { csvText, officeText, plainText, type ExtractionResult } from "./office-text";
import { pdfText } from "./pdf-text";
import { workerInvoke } from "./worker-ipc";
import type { ExtractionJob } from "./extraction-runner";

export type TextKind = "pdf" | "docx" | "xlsx" | "pptx" | "csv" | "txt";

export interface TextRequest {
  id: number;
  kind: TextKind;
  bytes: Uint8Array;
}

// A job fetched by the worker itself: an 8 MiB file is about 30 MB of JSON
// numbers, whose parse, copy and garbage would otherwise land on the page's
// thread. The page gets the job without its bytes; the worker keeps them
// until the page asks for the file's text by the same id.
export interface JobRequest {
  id: number;
  // The wire name of the job command, as the page's table names it.
  command: string;
  fetchJob: { recentId: string };
}

export interface HeldRequest {
  id: number;
  kind: TextKind;
  held: number;
}

export interface JobHead {
  relPath: string;
  stableId: string;
  sourceHash: string;
}

// Between a PDF's pages the worker asks to go on (`step`); the page answers
// with `goOn` once the person has paused.
export interface GoOn {
  id: number;
  goOn: true;
}

export type TextReply =
  | { id: number; result: ExtractionResult }
  | { id: number; error: string }
  | { id: number; step: true }
  | { id: number; job: JobHead | null };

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
  const held = new Map<number, Uint8Array>();
  scope.onmessage = async (e: MessageEvent<TextRequest | GoOn | JobRequest | HeldRequest>) => {
    if ("goOn" in e.data) {
      resumes.get(e.data.id)?.();
      resumes.delete(e.data.id);
      return;
    }
    if ("fetchJob" in e.data) {
      const { id, command, fetchJob } = e.data;
      try {
        const job = await workerInvoke<ExtractionJob | null>(command, { recentId: fetchJob.recentId });
        if (job) held.set(id, Uint8Array.from(job.bytes));
        scope.postMessage!({ id, job: job && { relPath: job.relPath, stableId: job.stableId, sourceHash: job.sourceHash } });
      } catch (error) {
        scope.postMessage!({ id, error: String(error) });
      }
      return;
    }
    const { id, kind } = e.data;
    let bytes: Uint8Array;
    if ("held" in e.data) {
      const kept = held.get(e.data.held);
      held.delete(e.data.held);
      if (!kept) {
        scope.postMessage!({ id, error: "the job's bytes are gone" });
        return;
      }
      bytes = kept;
    } else {
      bytes = e.data.bytes;
    }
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
