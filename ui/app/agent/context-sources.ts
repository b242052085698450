// Context beside vault notes: a dataset table or record, a feed item, a
// reader file or one of its annotations, each as the publication the agent
// host is given for it. The workspaces that show these things offer them
// here as they show them ("@" in the agent's input lists what was offered),
// and their "问智能体" buttons hand one to the agent workspace, which adds
// it as context of the open conversation.

export type SourceKind = "dataset" | "feed" | "reader";

export interface ContextSource {
  // One per thing: the same table offered twice is one source.
  key: string;
  label: string;
  kind: SourceKind;
  publication: Record<string, unknown>;
  // Completes the publication when it is handed over (a PDF's extracted text).
  prepare?: () => Promise<Record<string, unknown>>;
}

export const SOURCE_KIND_LABELS: Record<SourceKind, string> = { dataset: "数据表", feed: "订阅", reader: "阅读" };

const OFFERED_LIMIT = 200;

// What the workspaces offered the agent, and the sources handed to it that
// its workspace has not taken yet; tells its subscribers when one is handed.
class ContextShelf {
  private offered: ContextSource[] = [];
  private readonly pending: ContextSource[] = [];
  private readonly waiting = new Set<() => void>();
  private openWorkspace: ((id: string) => void) | null = null;

  // Newest first; a source offered again moves to the front with its new label.
  offer(sources: readonly ContextSource[]): void {
    const keys = new Set(sources.map((s) => s.key));
    this.offered = [...sources, ...this.offered.filter((s) => !keys.has(s.key))].slice(0, OFFERED_LIMIT);
  }

  offeredSources(): readonly ContextSource[] {
    return this.offered;
  }

  showWorkspaceWith(show: (workspaceId: string) => void): void {
    this.openWorkspace = show;
  }

  hand(source: ContextSource): void {
    this.pending.push(source);
    this.offer([source]);
    for (const listener of this.waiting) listener();
    this.openWorkspace?.("agent");
  }

  takePending(): ContextSource[] {
    return this.pending.splice(0);
  }

  subscribe(listener: () => void): () => void {
    this.waiting.add(listener);
    return () => this.waiting.delete(listener);
  }
}

// Module-local: one shelf for the page, reached only through the functions
// below by the workspaces that offer context and the agent's that takes it.
const shelf = new ContextShelf();

export function offerSources(sources: readonly ContextSource[]): void {
  shelf.offer(sources);
}

export function offeredSources(): readonly ContextSource[] {
  return shelf.offeredSources();
}

// ---- handing a source to the agent workspace ----

export function installAskAgent(show: (workspaceId: string) => void): void {
  shelf.showWorkspaceWith(show);
}

export function askAgentAbout(source: ContextSource): void {
  shelf.hand(source);
}

export function takePendingSources(): ContextSource[] {
  return shelf.takePending();
}

export function onAskAgent(listener: () => void): () => void {
  return shelf.subscribe(listener);
}

// ---- the publications ----

const published = (fields: Record<string, unknown>) => ({ parentRef: null, text: "", complete: true, origin: "explicit", ...fields });

export function datasetTableSource(datasetId: string, datasetName: string, object: { id: string; name: string }): ContextSource {
  const label = `${datasetName} · ${object.name}`;
  return {
    key: `worktable:${datasetId}:${object.id}`, label, kind: "dataset",
    publication: published({ surface: "worktable", rootRef: datasetId, objectRef: object.id, kind: "table", paneRef: "pane-datasets", title: label }),
  };
}

export function datasetRecordSource(datasetId: string, objectId: string, record: { id: string; title: string }): ContextSource {
  return {
    key: `worktable:${datasetId}:${objectId}:${record.id}`, label: record.title, kind: "dataset",
    publication: published({ surface: "worktable", rootRef: datasetId, objectRef: record.id, parentRef: objectId, kind: "record", paneRef: "pane-datasets", title: record.title }),
  };
}

export function feedItemSource(item: { id: string; title: string }): ContextSource {
  const label = item.title || "订阅条目";
  return {
    key: `feed:${item.id}`, label, kind: "feed",
    publication: published({ surface: "feed", rootRef: "feed-local", objectRef: item.id, kind: "document", paneRef: "pane-feeds", title: label }),
  };
}

// A local file open in the reader, under the session that has it open.
export function readerFileSource(file: { stableId: string; sessionId: string; title: string }): ContextSource {
  return {
    key: `reader:${file.stableId}`, label: file.title, kind: "reader",
    publication: published({ surface: "reader", rootRef: "reader-local", objectRef: file.stableId, parentRef: file.sessionId, kind: "document", paneRef: "pane-reader", title: file.title }),
  };
}

// An annotation of that file: its excerpt and note, as a selection of the file.
export function readerAnnotationSource(file: { stableId: string; sessionId: string; title: string },
  annotation: { annotationId: string; revision: string; excerpt: string; note: string }): ContextSource {
  const label = `批注 · ${file.title}`;
  const text = [annotation.excerpt && annotation.excerpt.split(/\r?\n/).map((l) => `> ${l}`).join("\n"), annotation.note].filter(Boolean).join("\n\n");
  return {
    key: `reader:${file.stableId}:${annotation.annotationId}`, label: `${label}：${(annotation.note || annotation.excerpt).slice(0, 40)}`, kind: "reader",
    publication: published({ surface: "reader", rootRef: "reader-local", objectRef: file.stableId, parentRef: file.sessionId, kind: "selection", paneRef: "pane-reader",
      title: label, text: text || annotation.annotationId, readMode: "visible-buffer", selection: { rangeRef: annotation.annotationId, sourceVersion: annotation.revision || "1" } }),
  };
}
