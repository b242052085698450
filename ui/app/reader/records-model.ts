// What the reader's record panels show, apart from the page: the reading
// queue's rows, the comment threads of a document by page, the commands that
// create and answer a thread, and a local file's editable properties.
import type { AnnotationRecord, AnnotationSaveCommand, PropertySnapshot, ReadingQueueEntry } from "../wire/reader";

export interface Reply {
  author: string;
  body: string;
  createdAt: string;
}

export const MARKS = ["highlight", "underline", "strikethrough", "annotation"] as const;
export type Mark = (typeof MARKS)[number];

// Pinned first, then the most recently opened; the store already orders
// them so, and a row that changed locally keeps that order too.
export function queueOrder(entries: ReadingQueueEntry[]): ReadingQueueEntry[] {
  return [...entries]
    .filter((e) => e.pinned || e.inRecent)
    .sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.lastOpenedAt - a.lastOpenedAt);
}

export function queueLabel(entry: ReadingQueueEntry): string {
  const place = entry.pageCount > 1 ? `第 ${entry.lastPage}/${entry.pageCount} 页` : "";
  const missing = entry.availability === "available" ? "" : "（文件不可用）";
  return [entry.title, place].filter(Boolean).join(" · ") + missing;
}

// The page a thread is anchored to; 1 when its anchor names none.
export function anchorPage(record: AnnotationRecord): number {
  try {
    const anchor = JSON.parse(record.anchorJson) as { page?: unknown };
    return typeof anchor.page === "number" && anchor.page >= 1 ? Math.floor(anchor.page) : 1;
  } catch {
    return 1;
  }
}

// Live threads by page, oldest first within a page; deleted ones are left out.
export function threadsByPage(records: AnnotationRecord[]): Map<number, AnnotationRecord[]> {
  const pages = new Map<number, AnnotationRecord[]>();
  for (const record of records) {
    if (record.status === "deleted") continue;
    const page = anchorPage(record);
    const list = pages.get(page) ?? [];
    list.push(record);
    pages.set(page, list);
  }
  return pages;
}

export function replies(record: AnnotationRecord): Reply[] {
  try {
    const value = JSON.parse(record.repliesJson) as unknown;
    return Array.isArray(value) ? (value.filter((r) => r && typeof r.body === "string") as Reply[]) : [];
  } catch {
    return [];
  }
}

export function newThread(
  stableId: string,
  page: number,
  mark: Mark,
  body: string,
  selectedText: string,
  now: Date,
  ids: () => string,
): AnnotationSaveCommand {
  return {
    annotationId: ids(),
    stableId,
    expectedRevision: 0,
    status: "open",
    author: "我",
    createdAt: now.toISOString(),
    body,
    selectedText,
    anchorJson: JSON.stringify({ page }),
    repliesJson: "[]",
    resolutionJson: null,
    mark,
    styleJson: "{}",
    operationId: ids(),
  };
}

// The thread saved again with one more reply, at the revision it was read.
export function withReply(record: AnnotationRecord, body: string, now: Date, ids: () => string): AnnotationSaveCommand {
  const next: Reply[] = [...replies(record), { author: "我", body, createdAt: now.toISOString() }];
  return {
    annotationId: record.annotationId,
    stableId: record.stableId,
    expectedRevision: record.revision,
    status: record.status,
    author: record.author,
    createdAt: record.createdAt,
    body: record.body,
    selectedText: record.selectedText,
    anchorJson: record.anchorJson,
    repliesJson: JSON.stringify(next),
    resolutionJson: record.resolutionJson,
    mark: record.mark,
    styleJson: record.styleJson,
    operationId: ids(),
  };
}

// Fields the user may set, with their current value as text.
export function editableProperties(snapshot: PropertySnapshot): { key: string; label: string; value: string }[] {
  const values = snapshot.document?.values ?? {};
  return (snapshot.fields ?? [])
    .filter((f) => !f.readOnly && !f.disabled)
    .map((f) => {
      const value = values[f.key];
      const text = value === undefined || value === null ? "" : Array.isArray(value) ? value.join(", ") : String(value);
      return { key: f.key, label: f.label || f.key, value: text };
    });
}

// A comma list for a field that takes several values, else the text.
export function propertyValue(kind: string, text: string): unknown {
  if (kind === "tags" || kind === "list" || kind === "multi") {
    return text
      .split(",")
      .map((t) => t.trim())
      .filter(Boolean);
  }
  return text;
}
