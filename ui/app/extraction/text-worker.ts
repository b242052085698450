// The whole reading of one file, off the page's thread: a large Word file's
// unpacking and scan, or a PDF's parsing, would otherwise hold keys back
// while a person types. The page only schedules.
import { csvText, officeText, plainText } from "./office-text";
import type { ExtractionResult, JobHead } from "../wire/extraction";
import { pdfText } from "./pdf-text";
import { workerInvoke } from "./worker-ipc";
import { parseJob } from "./job-text";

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
  // Kept here for a later CompleteRequest rather than posted to the page.
  keep?: true;
}

// Hands the text read for job `held` (or, when none was kept, `result`) to
// the core: a large text's copy to the page, its JSON there and the garbage
// of both would otherwise land on the page's thread.
export interface CompleteRequest {
  id: number;
  command: string;
  complete: JobHead & { recentId: string };
  held: number;
  result?: ExtractionResult;
}

// Between a PDF's pages, an office package's parts and steps of its
// unpacking and scan, the worker asks to go on (`step`); the page answers
// with `goOn` once the person has paused.
export interface GoOn {
  id: number;
  goOn: true;
}

export type TextReply =
  | { id: number; result: ExtractionResult }
  | { id: number; error: string }
  | { id: number; step: true }
  | { id: number; job: JobHead | null }
  | { id: number; kept: true }
  | { id: number; stored: boolean };

export async function readText(kind: TextKind, bytes: Uint8Array, pause: () => Promise<void> = async () => {}): Promise<ExtractionResult> {
  if (kind === "pdf") return pdfText(bytes, pause);
  if (kind === "csv") return csvText(new TextDecoder().decode(bytes));
  if (kind === "txt") return plainText(new TextDecoder().decode(bytes));
  return officeText(kind, bytes, pause);
}

// As a worker: each request answered by its id.
const scope = globalThis as unknown as { document?: unknown; onmessage: unknown; postMessage?: (reply: TextReply) => void };
if (scope.document === undefined && typeof scope.postMessage === "function") {
  const resumes = new Map<number, () => void>();
  const held = new Map<number, Uint8Array>();
  const kept = new Map<number, ExtractionResult>();
  scope.onmessage = async (e: MessageEvent<TextRequest | GoOn | JobRequest | HeldRequest | CompleteRequest>) => {
    if ("goOn" in e.data) {
      resumes.get(e.data.id)?.();
      resumes.delete(e.data.id);
      return;
    }
    if ("fetchJob" in e.data) {
      const { id, command, fetchJob } = e.data;
      try {
        const job = await workerInvoke(command, { recentId: fetchJob.recentId }, parseJob);
        if (job) held.set(id, job.bytes);
        scope.postMessage!({ id, job: job && { relPath: job.relPath, stableId: job.stableId, sourceHash: job.sourceHash } });
      } catch (error) {
        scope.postMessage!({ id, error: String(error) });
      }
      return;
    }
    if ("complete" in e.data) {
      const { id, command, complete, result } = e.data;
      const text = kept.get(e.data.held) ?? result;
      kept.delete(e.data.held);
      if (!text) {
        scope.postMessage!({ id, error: "the job's text is gone" });
        return;
      }
      try {
        scope.postMessage!({ id, stored: await workerInvoke<boolean>(command, { ...complete, result: text }) });
      } catch (error) {
        scope.postMessage!({ id, error: String(error) });
      }
      return;
    }
    const { id, kind } = e.data;
    let bytes: Uint8Array;
    let keep: number | null = null;
    if ("held" in e.data) {
      const bytesHeld = held.get(e.data.held);
      held.delete(e.data.held);
      if (!bytesHeld) {
        scope.postMessage!({ id, error: "the job's bytes are gone" });
        return;
      }
      bytes = bytesHeld;
      if (e.data.keep) keep = e.data.held;
    } else {
      bytes = e.data.bytes;
    }
    const pause = () =>
      new Promise<void>((resolve) => {
        resumes.set(id, resolve);
        scope.postMessage!({ id, step: true });
      });
    try {
      const result = await readText(kind, bytes, pause);
      if (keep === null) {
        scope.postMessage!({ id, result });
      } else {
        kept.set(keep, result);
        scope.postMessage!({ id, kept: true });
      }
    } catch (error) {
      scope.postMessage!({ id, error: String(error) });
    }
  };
}
