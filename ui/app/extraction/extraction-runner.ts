// The vault's extraction jobs, run in the background: the core hands out
// one file at a time, a worker reads its text (pdf.js for PDFs, our own
// readers for office files) and the page hands it back for the index. Work waits
// while a person types and runs in idle time, one job after another, so
// the editor never waits on it. A status line counts the files done.
import { commands, nameOf } from "../commands";
import "./extraction.css";
import { CommandError, parseFailure } from "../bridge";
import { errorSentence } from "../errors";
import { h } from "../dom";
import type { ExtractionResult } from "../wire/extraction";
import { readText, type CompleteRequest, type GoOn, type HeldRequest, type JobRequest, type TextKind, type TextReply, type TextRequest } from "./text-worker";
import type { JobHead } from "../wire/extraction";

export function kindOf(relPath: string): "pdf" | "docx" | "xlsx" | "pptx" | "csv" | "txt" | null {
  const ext = relPath.slice(relPath.lastIndexOf(".") + 1).toLowerCase();
  return ext === "pdf" || ext === "docx" || ext === "xlsx" || ext === "pptx" || ext === "csv" || ext === "txt" ? ext : null;
}

interface Waiting {
  resolve: (reply: TextReply) => void;
  reject: (e: Error) => void;
  pause: () => Promise<void>;
}

// One worker reads every file, started with the first file it reads and
// ended with the run; each request waits here for its reply.
class TextWorker {
  private worker: Worker | null = null;
  private nextRequest = 0;
  private readonly waiting = new Map<number, Waiting>();

  end(why: string): void {
    for (const w of this.waiting.values()) w.reject(new Error(why));
    this.waiting.clear();
    this.worker?.terminate();
    this.worker = null;
  }

  ask(request: (id: number) => TextRequest | HeldRequest | JobRequest | CompleteRequest, pause: () => Promise<void>, transfer: Transferable[] = []): Promise<TextReply> {
    const at = this.started();
    const id = ++this.nextRequest;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, pause });
      at.postMessage(request(id), transfer);
    });
  }

  private started(): Worker {
    if (this.worker) return this.worker;
    const worker = new Worker(new URL("./text-worker.ts", import.meta.url), { type: "module" });
    this.worker = worker;
    worker.onmessage = (e: MessageEvent<TextReply>) => {
      const reply = e.data;
      const w = this.waiting.get(reply.id);
      if (!w) return;
      if ("step" in reply) {
        const at = this.worker;
        void w.pause().then(() => at?.postMessage({ id: reply.id, goOn: true } satisfies GoOn));
        return;
      }
      this.waiting.delete(reply.id);
      if ("error" in reply) w.reject(new Error(reply.error));
      else w.resolve(reply);
    };
    // A worker that failed to start or died: every file waiting on it fails, the next starts another.
    worker.onerror = () => this.end("text reader stopped");
    return worker;
  }
}

// Module-local: the page's one text reader, shared by the index runs and
// the agent's attachments through extractText.
const reader = new TextWorker();

async function resultOf(reply: Promise<TextReply>): Promise<ExtractionResult> {
  const r = await reply;
  if (!("result" in r)) throw new Error("text reader answered out of turn");
  return r.result;
}

function inWorker(kind: TextKind, bytes: Uint8Array, pause: () => Promise<void>): Promise<ExtractionResult> {
  if (typeof Worker !== "function") return readText(kind, bytes, pause);
  return resultOf(reader.ask((id) => ({ id, kind, bytes }), pause, [bytes.buffer]));
}

// The next job, its bytes left in the worker that will read them (where
// there is no worker, kept here): `read` reads its text, kept where it was
// read, and `complete` hands that text to the core. A failure reads as the
// command's own.
interface Fetched extends JobHead {
  read: (pause: () => Promise<void>) => Promise<void>;
  complete: (recentId: string) => Promise<boolean>;
}

// A command the worker sends for the page; its failure reads as the command's own.
async function byWorker(command: string, request: (id: number, command: string) => JobRequest | CompleteRequest): Promise<TextReply> {
  try {
    return await reader.ask((id) => request(id, command), async () => {});
  } catch (error) {
    throw new CommandError(command, parseFailure(error instanceof Error ? error.message : error));
  }
}

async function nextJob(recentId: string): Promise<Fetched | null> {
  if (typeof Worker !== "function") {
    const job = await commands.knowledge_search_next_extraction({ recentId });
    if (!job) return null;
    const bytes = new Uint8Array(job.bytes);
    const head = { relPath: job.relPath, stableId: job.stableId, sourceHash: job.sourceHash };
    let result: ExtractionResult = unreadable();
    return {
      ...head,
      read: async (pause) => {
        result = await extractText(job.relPath, bytes, pause);
      },
      complete: (id) => commands.knowledge_search_complete_extraction({ recentId: id, ...head, result }),
    };
  }
  let held = 0;
  const reply = await byWorker(nameOf(commands.knowledge_search_next_extraction), (id, command) => ((held = id), { id, command, fetchJob: { recentId } }));
  if (!("job" in reply) || !reply.job) return null;
  const head = reply.job;
  const kind = kindOf(head.relPath);
  // Set when the worker kept no text: what the page hands over instead.
  let instead: ExtractionResult | undefined;
  return {
    ...head,
    read: async (pause) => {
      try {
        if (kind && "kept" in (await reader.ask((id) => ({ id, kind, held, keep: true }), pause))) return;
      } catch {
        // as extractText: a damaged or protected file stays findable by name
      }
      instead = unreadable();
    },
    complete: async (recent) => {
      const complete = { recentId: recent, relPath: head.relPath, stableId: head.stableId, sourceHash: head.sourceHash };
      const command = nameOf(commands.knowledge_search_complete_extraction);
      const stored = await byWorker(command, (id) => ({ id, command, complete, held, result: instead }));
      if (!("stored" in stored)) throw new CommandError(command, parseFailure("text reader answered out of turn"));
      return stored.stored;
    },
  };
}

export async function extractText(relPath: string, bytes: Uint8Array, pause: () => Promise<void> = async () => {}): Promise<ExtractionResult> {
  const kind = kindOf(relPath);
  try {
    if (kind) return await inWorker(kind, bytes, pause);
  } catch {
    // A damaged or protected file: its name stays searchable.
  }
  return unreadable();
}

function unreadable(): ExtractionResult {
  return { segments: [], warnings: [], error: "无法读取这个文件的正文，它可能已损坏或受密码保护；只能按文件名找到它" };
}

// The status line's words.
export function progressText(done: number, total: number): string {
  return `正在建立索引 ${done}/${Math.max(done, total)}`;
}

// Resolves once the person has stopped typing for a moment and the page is idle.
const QUIET_MS = 700;

// When the person last typed, pointed or pressed a key, watched from the
// first run on.
class TypingWatch {
  private lastInput = 0;
  private listening = false;

  listen(): void {
    if (this.listening || typeof document === "undefined") return;
    this.listening = true;
    const mark = () => {
      this.lastInput = performance.now();
    };
    document.addEventListener("keydown", mark, true);
    document.addEventListener("input", mark, true);
    document.addEventListener("pointerdown", mark, true);
  }

  // How long until the person has been still for QUIET_MS; 0 or less once they have.
  wait(): number {
    return this.lastInput + QUIET_MS - performance.now();
  }
}

// Module-local: the page's input is one, so one watch; quiet() is its reading.
const typing = new TypingWatch();

function idle(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestIdleCallback === "function") requestIdleCallback(() => resolve(), { timeout: 2000 });
    else setTimeout(resolve, 50);
  });
}

export async function quiet(): Promise<void> {
  for (;;) {
    const wait = typing.wait();
    if (wait <= 0) break;
    await new Promise((r) => setTimeout(r, wait));
  }
  await idle();
}

class ExtractionRunner {
  private generation = 0;
  private running: string | null = null;
  private again = false;
  readonly line: HTMLElement = h("div", { id: "index-status", class: "index-status muted", role: "status", hidden: true });

  // Runs the vault's jobs until none is left; a later call for another
  // vault ends this run at its next step.
  start(recentId: string): void {
    typing.listen();
    if (this.running === recentId) {
      this.again = true;
      return;
    }
    const generation = ++this.generation;
    this.running = recentId;
    void this.run(recentId, generation);
  }

  stop(): void {
    this.generation++;
    this.running = null;
    this.line.hidden = true;
    reader.end("extraction stopped");
  }

  private async run(recentId: string, generation: number): Promise<void> {
    const current = () => generation === this.generation;
    let done = 0;
    let total = 0;
    try {
      for (;;) {
        await quiet();
        if (!current()) return;
        const job = await nextJob(recentId);
        if (!current()) return;
        if (!job) {
          if (this.again) {
            this.again = false;
            continue;
          }
          break;
        }
        if (done === 0 || done >= total) total = done + (await this.pending(recentId));
        // The job may arrive while keys come: its reading starts once they stop.
        await quiet();
        if (!current()) return;
        this.show(progressText(done, total));
        await job.read(quiet);
        // Handing the text over is work for the core and the web process: not while keys come.
        await quiet();
        if (!current()) return;
        await job.complete(recentId);
        done++;
        this.show(progressText(done, total));
      }
      if (current()) {
        reader.end("extraction stopped");
        this.running = null;
        if (done > 0) this.show(`索引已更新：${done} 个文件的正文可以搜索了`, 8000);
        else this.line.hidden = true;
      }
    } catch (error) {
      if (!current()) return;
      reader.end("extraction stopped");
      this.running = null;
      this.line.replaceChildren(
        h("span", {}, `索引暂停：${errorSentence(error)}`),
        h("button", { class: "btn btn-ghost btn-small", id: "index-retry", onclick: () => this.start(recentId) }, "重试"),
      );
      this.line.hidden = false;
    }
  }

  // How many files still wait for their text, as the index lists them.
  private async pending(recentId: string): Promise<number> {
    try {
      const status = await commands.knowledge_search({ recentId, query: "", lane: "index-status" });
      return (status?.indexIssues ?? []).filter((i) => i.state === "pending").length;
    } catch {
      return 0;
    }
  }

  private hideTimer: ReturnType<typeof setTimeout> | null = null;

  private show(text: string, hideAfter = 0): void {
    if (this.hideTimer) clearTimeout(this.hideTimer);
    this.line.replaceChildren(text);
    this.line.hidden = false;
    if (hideAfter) this.hideTimer = setTimeout(() => (this.line.hidden = true), hideAfter);
  }
}

// Module-local: one runner per page, since it ends the page's one text reader
// and draws the one status line; callers reach it through extractionRunner.
let runner: ExtractionRunner | null = null;

// The runner, its status line placed at the foot of `host` the first time.
export function extractionRunner(host: Element | null): ExtractionRunner {
  runner ??= new ExtractionRunner();
  if (host && !runner.line.isConnected) host.prepend(runner.line);
  return runner;
}
