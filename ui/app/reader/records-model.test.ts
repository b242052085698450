import { anchorPage, editableProperties, newThread, queueLabel, queueOrder, replies, threadsByPage, withReply } from "./records-model";
import type { AnnotationRecord, ReadingQueueEntry } from "../wire/reader";

function entry(id: string, pinned: boolean, lastOpenedAt: number): ReadingQueueEntry {
  return {
    stableId: id, title: id, displayPath: id, pinned, inRecent: true, lastOpenedAt,
    lastPage: 2, scrollOffset: 0, zoom: 100, pageCount: 5, availability: "available",
  };
}

function thread(id: string, anchor: string, status = "open"): AnnotationRecord {
  return {
    annotationId: id, stableId: "s", revision: 3, status, author: "a", createdAt: "t", body: id,
    selectedText: "", anchorJson: anchor, repliesJson: "[]", resolutionJson: null, mark: "highlight",
    styleJson: "{}",
  };
}

describe("reading queue", () => {
  it("puts pinned rows first, then the newest", () => {
    const rows = queueOrder([entry("a", false, 1), entry("b", true, 0), entry("c", false, 9)]);
    expect(rows.map((r) => r.stableId)).toEqual(["b", "c", "a"]);
  });
  it("labels the page and a missing file", () => {
    expect(queueLabel(entry("x", false, 1))).toBe("x · 第 2/5 页");
    expect(queueLabel({ ...entry("x", false, 1), availability: "missing", pageCount: 1 })).toBe("x（文件不可用）");
  });
});

describe("threads", () => {
  it("groups live threads by their anchor's page", () => {
    const pages = threadsByPage([
      thread("a", '{"page":2}'),
      thread("b", "not json"),
      thread("c", '{"page":2}', "deleted"),
      thread("d", '{"page":0}'),
    ]);
    expect([...pages.keys()].sort()).toEqual([1, 2]);
    expect(pages.get(2)!.map((t) => t.annotationId)).toEqual(["a"]);
    expect(pages.get(1)!.map((t) => t.annotationId)).toEqual(["b", "d"]);
    expect(anchorPage(thread("e", '{"page":7.6}'))).toBe(7);
  });
  it("creates a new thread at revision 0 and answers one at its revision", () => {
    let n = 0;
    const ids = () => `id-${++n}`;
    const made = newThread("s", 4, "annotation", "why?", "quote", new Date(0), ids);
    expect(made).toMatchObject({ expectedRevision: 0, anchorJson: '{"page":4}', annotationId: "id-1", operationId: "id-2" });
    const answered = withReply(thread("a", '{"page":4}'), "because", new Date(0), ids);
    expect(answered.expectedRevision).toBe(3);
    expect(answered.operationId).toBe("id-3");
    expect(replies({ ...thread("a", "{}"), repliesJson: answered.repliesJson }).map((r) => r.body)).toEqual(["because"]);
  });
});

describe("local properties", () => {
  it("offers the editable fields with their values as text", () => {
    const rows = editableProperties({
      stableId: "s", manifestRevision: 1, sourceHash: "h", fileName: "f.md",
      document: { values: { tags: ["a", "b"], title: "T" } },
      fields: [
        { key: "tags", label: "标签", kind: "tags", readOnly: false, disabled: false },
        { key: "size", label: "大小", kind: "number", readOnly: true, disabled: false },
        { key: "title", label: "", kind: "text", readOnly: false, disabled: false },
      ],
    });
    expect(rows).toEqual([
      { key: "tags", label: "标签", value: "a, b" },
      { key: "title", label: "title", value: "T" },
    ]);
  });
});
