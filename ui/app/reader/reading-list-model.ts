// The reader's left column without the DOM: the reading queue (what the
// reader set aside to read, pinned) and the recent files, from the reading
// history of local files and the visit history of vault documents.
import type { ReadingQueueEntry } from "../wire/reader";
import type { ClipHistoryState } from "../wire/reader";

// What the page remembers of a vault document it showed: the store keeps
// the view state under the stable id only.
export interface VaultDocumentName {
  recentId: string;
  relPath: string;
  title: string;
}

export interface ListRow {
  key: string;
  source: "local" | "vault";
  stableId: string;
  title: string;
  detail: string;
  pinned: boolean;
  inRecent: boolean;
  at: number;
  lastPage: number;
  missing: boolean;
  vault?: VaultDocumentName;
}

function place(lastPage: number, pageCount: number): string {
  return pageCount > 1 ? `读到第 ${lastPage}/${pageCount} 页` : lastPage > 1 ? `读到第 ${lastPage} 页` : "";
}

export function rowsOf(history: ReadingQueueEntry[], clips: ClipHistoryState[], names: Record<string, VaultDocumentName>): ListRow[] {
  const rows: ListRow[] = history.map((e) => ({
    key: `local:${e.stableId}`,
    source: "local",
    stableId: e.stableId,
    title: e.title,
    detail: [place(e.lastPage, e.pageCount), e.availability === "available" ? "" : "文件不在原处"].filter(Boolean).join(" · "),
    pinned: e.pinned,
    inRecent: e.inRecent,
    at: e.lastOpenedAt,
    lastPage: e.lastPage,
    missing: e.availability !== "available",
  }));
  for (const c of clips) {
    const name = names[c.stableId];
    // A visit of a vault this page never named cannot be opened from here.
    if (!name) continue;
    rows.push({
      key: `vault:${c.stableId}`,
      source: "vault",
      stableId: c.stableId,
      title: name.title,
      detail: [place(c.lastPage, 0), "知识库"].filter(Boolean).join(" · "),
      pinned: c.pinned,
      inRecent: c.inRecent,
      at: c.visitedAt,
      lastPage: c.lastPage,
      missing: false,
      vault: name,
    });
  }
  return rows;
}

// The queue: pinned rows, most recently opened first. Recent: the rest
// that are still in the recents, most recent first.
export function readingLists(rows: ListRow[]): { queue: ListRow[]; recent: ListRow[] } {
  const newest = (a: ListRow, b: ListRow) => b.at - a.at || a.title.localeCompare(b.title);
  return {
    queue: rows.filter((r) => r.pinned).sort(newest),
    recent: rows.filter((r) => !r.pinned && r.inRecent).sort(newest),
  };
}

// The visit of a vault document saved again with a new view state; the
// store takes zoom 50–200 and a scroll offset 0–1 only.
export function visit(stableId: string, previous: ClipHistoryState | undefined, change: Partial<ClipHistoryState>, now: number): ClipHistoryState {
  const next: ClipHistoryState = {
    stableId,
    pinned: previous?.pinned ?? false,
    inRecent: previous?.inRecent ?? true,
    visitedAt: now,
    lastPage: previous?.lastPage ?? 1,
    scrollOffset: previous?.scrollOffset ?? 0,
    zoom: previous?.zoom ?? 100,
    ...change,
  };
  next.lastPage = Math.max(1, Math.floor(next.lastPage));
  next.zoom = Math.min(200, Math.max(50, Math.round(next.zoom)));
  next.scrollOffset = Number.isFinite(next.scrollOffset) ? Math.min(1, Math.max(0, next.scrollOffset)) : 0;
  return next;
}

// The file of the reader's history a link's path names: the one whose
// display path ("folder/name") is the path's last two names. None when no
// entry, or more than one, fits; the reader opens a path only it has
// opened before, never one a note makes up.
export function historyEntryFor(history: readonly ReadingQueueEntry[], path: string): ReadingQueueEntry | null {
  const names = path.split("/").filter((n) => n !== "");
  if (names.length === 0) return null;
  const shown = names.slice(-2).join("/");
  const fits = history.filter((e) => e.displayPath === shown || (names.length === 1 && e.displayPath === names[0]));
  return fits.length === 1 ? fits[0]! : null;
}
