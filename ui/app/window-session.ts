// The window's session, kept for the next start in a small file of the
// application-data folder: the tabs each vault had open and the note shown
// there, the workspace, and where each open note was scrolled (its first
// open after a restart comes back at that place). The record is
// written a moment after it changes; at start a missing or damaged one just
// starts fresh, and a tab whose note is gone is left out.
import { commands } from "./commands";
import type { Tab } from "./tabs";

export interface VaultSessionRecord {
  tabs: Tab[];
  active: string | null;
  // Pixels from the top of each tab's note, by stableId.
  scroll: Record<string, number>;
}

export interface WindowSessionRecord {
  workspace: string | null;
  vault: string | null;
  vaults: Record<string, VaultSessionRecord>;
}

const WRITE_DELAY_MS = 300;
const TAB_LIMIT = 24;
const VAULT_LIMIT = 20;

const isText = (v: unknown): v is string => typeof v === "string" && v.length > 0 && v.length <= 4096;

function tabOf(raw: unknown): Tab | null {
  if (!raw || typeof raw !== "object") return null;
  const t = raw as Record<string, unknown>;
  if (!isText(t.stableId) || !isText(t.relPath)) return null;
  return t.kept === true ? { stableId: t.stableId, relPath: t.relPath, kept: true } : { stableId: t.stableId, relPath: t.relPath };
}

function vaultOf(raw: unknown): VaultSessionRecord | null {
  if (!raw || typeof raw !== "object") return null;
  const v = raw as Record<string, unknown>;
  const tabs = (Array.isArray(v.tabs) ? v.tabs : []).map(tabOf).filter((t): t is Tab => t !== null).slice(0, TAB_LIMIT);
  const scroll: Record<string, number> = {};
  if (v.scroll && typeof v.scroll === "object") {
    for (const [id, top] of Object.entries(v.scroll as Record<string, unknown>))
      if (typeof top === "number" && Number.isFinite(top) && top > 0 && tabs.some((t) => t.stableId === id)) scroll[id] = Math.round(top);
  }
  const active = isText(v.active) && tabs.some((t) => t.stableId === v.active) ? v.active : null;
  return { tabs, active, scroll };
}

// What a stored record says, each part checked on its own: a part that does
// not read as it should is left out, never the cause of a failed start.
export function readRecord(raw: unknown): WindowSessionRecord {
  const empty: WindowSessionRecord = { workspace: null, vault: null, vaults: {} };
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return empty;
  const r = raw as Record<string, unknown>;
  const vaults: Record<string, VaultSessionRecord> = {};
  if (r.vaults && typeof r.vaults === "object") {
    for (const [id, v] of Object.entries(r.vaults as Record<string, unknown>).slice(0, VAULT_LIMIT)) {
      const read = isText(id) ? vaultOf(v) : null;
      if (read) vaults[id] = read;
    }
  }
  return { workspace: isText(r.workspace) ? r.workspace : null, vault: isText(r.vault) ? r.vault : null, vaults };
}

// The owner of the record: the window tells it what changed, it writes the
// whole record once the changes pause.
export class WindowSession {
  private record: WindowSessionRecord = { workspace: null, vault: null, vaults: {} };
  private written = "";
  private timer: ReturnType<typeof setTimeout> | null = null;
  // Nothing is written before the last session was read: the window's first
  // steps would otherwise replace it with an empty one.
  private loaded = false;
  // Places still to be put back once their note is shown, by vault and note,
  // and the notes opened since the window started.
  private pendingScroll = new Map<string, number>();
  private readonly opened = new Set<string>();

  constructor(private readonly write: (record: WindowSessionRecord) => Promise<unknown> = (record) => commands.desktop_window_session_write({ session: record })) {}

  // The record the last session left, or an empty one.
  async load(read: () => Promise<unknown> = () => commands.desktop_window_session_read()): Promise<WindowSessionRecord> {
    let raw: unknown = null;
    try {
      raw = await read();
    } catch {
      // no record to take: the window starts fresh
    }
    this.record = readRecord(raw);
    this.written = JSON.stringify(this.record);
    this.loaded = true;
    return this.record;
  }

  get current(): WindowSessionRecord {
    return this.record;
  }

  // The workspace and the vault shown change seldom and are written at once:
  // a window closed right after a switch starts where it was left.
  workspaceShown(id: string): void {
    this.record.workspace = id;
    this.flush();
  }

  vaultShown(recentId: string): void {
    this.record.vault = recentId;
    this.flush();
  }

  // The strip of one vault as it is now, with the note it shows (null: none
  // shown, the last one shown is kept while its tab is).
  tabsOf(recentId: string, tabs: readonly Tab[], active: string | null): void {
    const before = this.record.vaults[recentId];
    const kept = tabs.slice(0, TAB_LIMIT).map((t) => (t.kept ? { stableId: t.stableId, relPath: t.relPath, kept: true } : { stableId: t.stableId, relPath: t.relPath }));
    const listed = (id: string | null | undefined) => (id && kept.some((t) => t.stableId === id) ? id : null);
    const scroll: Record<string, number> = {};
    for (const t of kept) if (before?.scroll[t.stableId]) scroll[t.stableId] = before.scroll[t.stableId]!;
    this.record.vaults[recentId] = { tabs: kept, active: listed(active) ?? listed(before?.active), scroll };
    this.schedule();
  }

  scrolled(recentId: string, stableId: string, top: number): void {
    const v = this.record.vaults[recentId];
    // Until its remembered place is put back, a note keeps it: the scroll a
    // newly loaded text makes is not the person's.
    if (!v || !v.tabs.some((t) => t.stableId === stableId) || this.pendingScroll.has(`${recentId}\n${stableId}`)) return;
    const rounded = Math.max(0, Math.round(top));
    if (rounded === 0) delete v.scroll[stableId];
    else v.scroll[stableId] = rounded;
    this.schedule();
  }

  // A tab's note is about to be loaded: the first time since the window
  // started, the place the last session left it at is kept from the scroll
  // the new text makes until takeScroll gives it back. Later opens start at
  // the top, as they always did.
  opening(recentId: string, stableId: string): void {
    const key = `${recentId}\n${stableId}`;
    if (this.opened.has(key)) return;
    this.opened.add(key);
    const top = this.record.vaults[recentId]?.scroll[stableId];
    if (top) this.pendingScroll.set(key, top);
  }

  // Where the last session left the note, once.
  takeScroll(recentId: string, stableId: string): number | null {
    const key = `${recentId}\n${stableId}`;
    const top = this.pendingScroll.get(key);
    this.pendingScroll.delete(key);
    return top ?? null;
  }

  // Writes a change still waiting (the page is going away).
  flush(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.loaded) return;
    const text = JSON.stringify(this.record);
    if (text === this.written) return;
    this.written = text;
    // Kept in memory either way; the next change tries again.
    void this.write(JSON.parse(text) as WindowSessionRecord).catch(() => {
      this.written = "";
    });
  }

  private schedule(): void {
    if (JSON.stringify(this.record) === this.written) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), WRITE_DELAY_MS);
  }
}
