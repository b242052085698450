// The text being written in 随手记 as a draft the runtime keeps: opened at
// the first key, its text sent a moment after typing pauses (each update
// naming the revision it follows), closed once the idea is saved into the
// vault or the box is emptied. A draft left open (the window reloaded or
// stopped) is a capture the workspace lists, previews, continues or
// cleans up.
import { commands } from "../commands";

export interface RuntimeNote {
  noteId: string;
  recentId: string | null;
  text: string;
  revision: number;
}

export interface DraftSummary {
  captureId: string;
  recentId: string | null;
  preview: string;
  bytes: number;
  updatedAt: string;
}

export interface DraftPreview extends DraftSummary {
  text: string;
  title: string;
  lines: number;
}

export type Rpc = <T>(method: string, input: Record<string, unknown>) => Promise<T>;

const runtime: Rpc = (method, input) => commands.vesko_rpc_v1({ method, input });

export const listDrafts = (recentId: string, rpc: Rpc = runtime) =>
  rpc<{ captures: DraftSummary[] }>("capture.list", { recentId }).then((r) => r.captures);
export const previewDraft = (captureId: string, rpc: Rpc = runtime) =>
  rpc<{ capture: DraftPreview }>("capture.preview", { captureId }).then((r) => r.capture);
export const cleanUpDrafts = (captureIds: string[], rpc: Rpc = runtime) =>
  rpc<{ removed: number }>("capture.cleanup", { captureIds }).then((r) => r.removed);

const PAUSE_MS = 400;

// One box's draft. Calls to the runtime go one after another, so an update
// always names the revision the one before it made.
export class DraftBinding {
  private note: RuntimeNote | null = null;
  private chain: Promise<unknown> = Promise.resolve();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private latest: string | null = null;

  constructor(
    private readonly recentId: () => string | null,
    private readonly refused: (error: unknown) => void,
    private readonly rpc: Rpc = runtime,
    private readonly pauseMs = PAUSE_MS,
  ) {}

  get noteId(): string | null {
    return this.note?.noteId ?? null;
  }

  // The box's text changed; sent once typing pauses.
  changed(text: string): void {
    this.latest = text;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, this.pauseMs);
  }

  // Sends what is waiting now; a refusal is reported, not thrown.
  flush(): Promise<void> {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    return this.queue(async () => {
      const text = this.latest;
      this.latest = null;
      if (text === null) return;
      if (!this.note) {
        // Opened with its first text: a refused text leaves no draft behind.
        if (text.trim() === "") return;
        const recentId = this.recentId();
        this.note = (await this.rpc<{ note: RuntimeNote }>("note.open", recentId ? { recentId, text } : { text })).note;
        return;
      }
      this.note = (await this.rpc<{ note: RuntimeNote }>("note.update", { noteId: this.note.noteId, revision: this.note.revision, text })).note;
    }).catch(() => {}); // The queue reports a refusal through `refused` (see `queue`); here it is only not thrown.
  }

  // The idea went into the vault (or the box was emptied): the draft ends.
  async close(disposition: "saved" | "discarded"): Promise<void> {
    await this.flush();
    await this.queue(async () => {
      const note = this.note;
      this.note = null;
      if (note) await this.rpc("note.close", { noteId: note.noteId, revision: note.revision, disposition });
    }).catch(() => {}); // The queue reports a refusal through `refused`; the draft stays listed among the drafts.
  }

  // A draft left open earlier, taken up again in this box: its text.
  // The box's own draft, if any, is discarded first; a refusal is thrown.
  async resume(captureId: string): Promise<string> {
    await this.close("discarded");
    return this.queue(async () => {
      this.note = (await this.rpc<{ note: RuntimeNote }>("note.open", { noteId: captureId })).note;
      return this.note.text;
    }, false);
  }

  private queue<T>(step: () => Promise<T>, report = true): Promise<T> {
    const run = this.chain.then(step);
    this.chain = run.catch((error: unknown) => {
      // A refused step forgets the draft: the next key starts a fresh one,
      // and the earlier one stays listed among the drafts.
      this.note = null;
      if (report) this.refused(error);
    });
    return run;
  }
}
