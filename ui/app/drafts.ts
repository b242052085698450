// Unsaved text, kept per document until it is saved: in memory while the
// window lives and mirrored to local storage so a closed window loses nothing.
// Typing keeps a draft with keep(): the first key after a quiet spell is
// stored at once (a crash or a close right after it finds it), the keys that
// follow within DRAFT_WRITE_MS are stored together once that time is up,
// after a frame, so a key seldom waits on serialising the whole note.
// Whatever may end the page (blur, hiding, pagehide, leaving the note)
// calls flush().
import { afterPaintWithin } from "./dom";

export interface Draft {
  recentId: string;
  stableId: string;
  relPath: string;
  text: string;
  baseHash: string;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// Text the editor holds as a rope: turned into a string only when written.
export interface DraftText {
  toString(): string;
}

// Runs `run` no sooner than `ms` from now, once a frame has been painted.
export type WriteLater = (ms: number, run: () => void) => void;

// Short: a crash in the middle of typing loses at most this much of it
// (and the frame after it).
export const DRAFT_WRITE_MS = 250;

export const DRAFT_PREFIX = "ostrel.draft.";

function keyOf(recentId: string, stableId: string): string {
  return `${DRAFT_PREFIX}${recentId}/${stableId}`;
}

interface Held {
  meta: Omit<Draft, "text">;
  text: DraftText;
}

// A frame is waited for at most this long: a hidden window paints none.
const FRAME_WAIT_MS = 100;

function afterFrame(ms: number, run: () => void): void {
  setTimeout(() => afterPaintWithin(FRAME_WAIT_MS, run), ms);
}

export class Drafts {
  private readonly memory = new Map<string, Held>();
  // Kept but not yet in storage: written by the next write or flush().
  private readonly unwritten = new Set<string>();
  private writeQueued = false;
  private lastWrite = -Infinity;

  constructor(
    private readonly storage: KeyValueStore | null,
    private readonly later: WriteLater = afterFrame,
    private readonly now: () => number = () => performance.now(),
  ) {}

  get(recentId: string, stableId: string): Draft | undefined {
    const key = keyOf(recentId, stableId);
    const held = this.memory.get(key);
    if (held) return draftOf(held);
    const stored = this.read(key);
    if (stored) this.memory.set(key, { meta: stored, text: stored.text });
    return stored;
  }

  // Stored at once: for a draft kept on the way out or after a failed save.
  put(draft: Draft): void {
    const key = keyOf(draft.recentId, draft.stableId);
    const { text, ...meta } = draft;
    this.memory.set(key, { meta, text });
    this.unwritten.delete(key);
    this.write(key, draft);
  }

  // Kept now and stored a moment later: for each edit while typing.
  keep(meta: Omit<Draft, "text">, text: DraftText): void {
    const key = keyOf(meta.recentId, meta.stableId);
    this.memory.set(key, { meta: { ...meta }, text });
    const wait = this.lastWrite + DRAFT_WRITE_MS - this.now();
    if (wait <= 0 && !this.writeQueued) {
      this.unwritten.delete(key);
      this.write(key, { ...meta, text: text.toString() });
      return;
    }
    this.unwritten.add(key);
    if (this.writeQueued) return;
    this.writeQueued = true;
    this.later(Math.max(0, wait), () => {
      this.writeQueued = false;
      this.flush();
    });
  }

  // Writes every kept draft that is not in storage yet.
  flush(): void {
    const keys = [...this.unwritten];
    this.unwritten.clear();
    for (const key of keys) {
      const held = this.memory.get(key);
      if (held) this.write(key, draftOf(held));
    }
  }

  drop(recentId: string, stableId: string): void {
    const key = keyOf(recentId, stableId);
    this.memory.delete(key);
    // A write still waiting must not bring a saved note's draft back.
    this.unwritten.delete(key);
    try {
      this.storage?.removeItem(key);
    } catch {
      // nothing to drop
    }
  }

  has(recentId: string, stableId: string): boolean {
    const key = keyOf(recentId, stableId);
    return this.memory.has(key) || this.get(recentId, stableId) !== undefined;
  }

  private write(key: string, draft: Draft): void {
    this.lastWrite = this.now();
    try {
      this.storage?.setItem(key, JSON.stringify(draft));
    } catch {
      // storage full or unavailable: memory still holds it
    }
  }

  private read(key: string): Draft | undefined {
    let raw: string | null = null;
    try {
      raw = this.storage?.getItem(key) ?? null;
    } catch {
      return undefined;
    }
    if (!raw) return undefined;
    try {
      const d = JSON.parse(raw) as Draft;
      if (typeof d.text === "string" && typeof d.baseHash === "string" && typeof d.stableId === "string") return d;
    } catch {
      // a damaged entry is dropped below
    }
    try {
      this.storage?.removeItem(key);
    } catch {
      // nothing to drop
    }
    return undefined;
  }
}

function draftOf(held: Held): Draft {
  return { ...held.meta, text: held.text.toString() };
}

export function browserStorage(): KeyValueStore | null {
  try {
    const s = window.localStorage;
    const probe = `${DRAFT_PREFIX}probe`;
    s.setItem(probe, "1");
    s.removeItem(probe);
    return s;
  } catch {
    return null;
  }
}
