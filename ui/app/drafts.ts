// Unsaved text, kept per document until it is saved: in memory while the
// window lives and mirrored to local storage so a closed window loses nothing.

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

const PREFIX = "ostrel.draft.";

function keyOf(recentId: string, stableId: string): string {
  return `${PREFIX}${recentId}/${stableId}`;
}

export class Drafts {
  private readonly memory = new Map<string, Draft>();
  constructor(private readonly storage: KeyValueStore | null) {}

  get(recentId: string, stableId: string): Draft | undefined {
    const key = keyOf(recentId, stableId);
    const held = this.memory.get(key);
    if (held) return held;
    const stored = this.read(key);
    if (stored) this.memory.set(key, stored);
    return stored;
  }

  put(draft: Draft): void {
    const key = keyOf(draft.recentId, draft.stableId);
    this.memory.set(key, { ...draft });
    try {
      this.storage?.setItem(key, JSON.stringify(draft));
    } catch {
      // storage full or unavailable: memory still holds it
    }
  }

  drop(recentId: string, stableId: string): void {
    const key = keyOf(recentId, stableId);
    this.memory.delete(key);
    try {
      this.storage?.removeItem(key);
    } catch {
      // nothing to drop
    }
  }

  has(recentId: string, stableId: string): boolean {
    return this.get(recentId, stableId) !== undefined;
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

export function browserStorage(): KeyValueStore | null {
  try {
    const s = window.localStorage;
    const probe = `${PREFIX}probe`;
    s.setItem(probe, "1");
    s.removeItem(probe);
    return s;
  } catch {
    return null;
  }
}
