// The reader's side panel: the reading queue, the comment threads of the
// open document's current page, and the open file's local properties. It
// talks to the core only through the IPC client and keeps no state beyond
// what it last read.
import "./records.css";
import { call, CommandError } from "../bridge";
import { clear, h, notify } from "../dom";
import { errorSentence } from "../errors";
import {
  editableProperties,
  MARKS,
  newThread,
  propertyValue,
  queueLabel,
  queueOrder,
  replies,
  threadsByPage,
  withReply,
  type AnnotationRecord,
  type Mark,
  type PropertySnapshot,
  type ReadingQueueEntry,
} from "./records-model";

export interface OpenDocument {
  stableId: string;
  sessionId: string;
  page: number;
}

export interface ReaderRecordsPanel {
  refresh(): Promise<void>;
}

function message(error: unknown): string {
  return errorSentence(error);
}

const ids = () => crypto.randomUUID();

export function mountReaderRecords(container: HTMLElement, current: () => OpenDocument | null): ReaderRecordsPanel {
  const queue = h("ol", { class: "reader-records-queue", "aria-label": "阅读记录" });
  const threads = h("div", { class: "reader-records-threads", "aria-label": "批注" });
  const properties = h("div", { class: "reader-records-properties", "aria-label": "本机属性" });
  container.append(
    h("section", { class: "reader-records" }, h("h3", {}, "阅读记录"), queue, h("h3", {}, "批注"), threads, h("h3", {}, "属性"), properties),
  );

  async function showQueue(): Promise<void> {
    const rows = queueOrder(await call<ReadingQueueEntry[]>("reader_history_list"));
    clear(queue);
    for (const row of rows) {
      const state = { stableId: row.stableId, pinned: !row.pinned, inRecent: row.inRecent, lastPage: row.lastPage, scrollOffset: row.scrollOffset, zoom: Math.max(50, row.zoom) };
      queue.append(
        h(
          "li",
          { "data-stable-id": row.stableId },
          h("span", {}, queueLabel(row)),
          h("button", { class: "btn btn-ghost", title: row.pinned ? "取消置顶" : "置顶", onclick: () => void act(() => call("update_reader_history_state", { command: state })) }, row.pinned ? "取消置顶" : "置顶"),
          h("button", { class: "btn btn-ghost", title: "移出记录", onclick: () => void act(() => call("remove_reader_recent", { stableId: row.stableId })) }, "移除"),
        ),
      );
    }
  }

  async function showThreads(doc: OpenDocument | null): Promise<void> {
    clear(threads);
    if (!doc) return;
    const records = await call<AnnotationRecord[]>("annotation_list", { stableId: doc.stableId });
    const onPage = threadsByPage(records).get(doc.page) ?? [];
    for (const record of onPage) {
      const answer = h("input", { type: "text", placeholder: "回复" }) as HTMLInputElement;
      threads.append(
        h(
          "article",
          { class: `reader-thread mark-${record.mark}`, "data-annotation-id": record.annotationId },
          record.selectedText ? h("blockquote", {}, record.selectedText) : "",
          h("p", {}, record.body),
          ...replies(record).map((r) => h("p", { class: "reader-reply" }, `${r.author}：${r.body}`)),
          answer,
          h("button", { class: "btn btn-ghost", onclick: () => answer.value.trim() && void act(() => call("save_annotation_thread", { command: withReply(record, answer.value.trim(), new Date(), ids) })) }, "回复"),
          h("button", { class: "btn btn-ghost", onclick: () => void act(() => call("delete_annotation_thread", { command: { annotationId: record.annotationId, stableId: record.stableId, expectedRevision: record.revision, operationId: ids() } })) }, "删除"),
        ),
      );
    }
    const mark = h("select", {}, ...MARKS.map((m) => h("option", { value: m }, m))) as HTMLSelectElement;
    const body = h("input", { type: "text", placeholder: `第 ${doc.page} 页的批注` }) as HTMLInputElement;
    const add = () => {
      const text = body.value.trim();
      const quote = window.getSelection()?.toString() ?? "";
      if (!text && !quote) return;
      void act(() => call("save_annotation_thread", { command: newThread(doc.stableId, doc.page, mark.value as Mark, text, quote, new Date(), ids) }));
    };
    threads.append(h("div", { class: "reader-thread-new" }, mark, body, h("button", { class: "btn", onclick: add }, "添加")));
  }

  async function showProperties(doc: OpenDocument | null): Promise<void> {
    clear(properties);
    if (!doc) return;
    let snapshot: PropertySnapshot;
    try {
      snapshot = await call<PropertySnapshot>("knowledge_local_properties_read", { stableId: doc.stableId, sessionId: doc.sessionId });
    } catch (error) {
      properties.append(h("p", { class: "muted" }, message(error)));
      return;
    }
    const kinds = new Map(snapshot.fields.map((f) => [f.key, f.kind]));
    for (const row of editableProperties(snapshot)) {
      const input = h("input", { type: "text", value: row.value, "data-key": row.key }) as HTMLInputElement;
      input.addEventListener("change", () =>
        void act(() =>
          call("knowledge_local_properties_patch", {
            stableId: doc.stableId,
            sessionId: doc.sessionId,
            expectedRevision: snapshot.manifestRevision,
            expectedSource: snapshot.sourceHash,
            action: { action: "setValue", key: row.key, value: propertyValue(kinds.get(row.key) ?? "text", input.value) },
          }),
        ),
      );
      properties.append(h("label", {}, h("span", {}, row.label), input));
    }
  }

  async function act(work: () => Promise<unknown>): Promise<void> {
    try {
      await work();
    } catch (error) {
      notify(message(error), "error");
    }
    await refresh();
  }

  async function refresh(): Promise<void> {
    const doc = current();
    try {
      await Promise.all([showQueue(), showThreads(doc), showProperties(doc)]);
    } catch (error) {
      notify(message(error), "error");
    }
  }

  return { refresh };
}
