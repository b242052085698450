import { describe, expect, it, vi } from "vitest";
import {
  askAgentAbout, datasetRecordSource, datasetTableSource, feedItemSource, installAskAgent, offeredSources, offerSources,
  readerAnnotationSource, readerFileSource, takePendingSources,
} from "./context-sources";
import { sourceMentions } from "./mention-model";

const file = { stableId: "f1", sessionId: "0123456789abcdef0123456789abcdef", title: "报告.pdf" };

describe("context beside vault notes", () => {
  it("publishes each kind as its owner checks it", () => {
    expect(datasetTableSource("d1", "台账", { id: "o1", name: "订单" }).publication).toMatchObject(
      { surface: "worktable", rootRef: "d1", objectRef: "o1", parentRef: null, kind: "table", text: "", title: "台账 · 订单" });
    expect(datasetRecordSource("d1", "o1", { id: "r7", title: "订单七" }).publication).toMatchObject(
      { surface: "worktable", rootRef: "d1", objectRef: "r7", parentRef: "o1", kind: "record" });
    expect(feedItemSource({ id: "s1", title: "" })).toMatchObject(
      { label: "订阅条目", publication: { surface: "feed", rootRef: "feed-local", objectRef: "s1", kind: "document" } });
    expect(readerFileSource(file).publication).toMatchObject(
      { surface: "reader", rootRef: "reader-local", objectRef: "f1", parentRef: file.sessionId, kind: "document" });
    const note = readerAnnotationSource(file, { annotationId: "a1", revision: "3", excerpt: "第一行\n第二行", note: "要核对" }).publication;
    expect(note).toMatchObject({ kind: "selection", readMode: "visible-buffer", origin: "explicit", selection: { rangeRef: "a1", sourceVersion: "3" } });
    expect(note.text).toBe("> 第一行\n> 第二行\n\n要核对");
  });

  it("offers the newest first, once each, and '@' finds them by their label", () => {
    offerSources([feedItemSource({ id: "s1", title: "晨报" }), feedItemSource({ id: "s2", title: "晚报" })]);
    offerSources([datasetTableSource("d1", "台账", { id: "o1", name: "订单" }), feedItemSource({ id: "s2", title: "晚报（更新）" })]);
    expect(offeredSources().map((s) => s.label).slice(0, 3)).toEqual(["台账 · 订单", "晚报（更新）", "晨报"]);
    expect(sourceMentions("报", offeredSources()).map((s) => s.key)).toEqual(["feed:s2", "feed:s1"]);
    expect(sourceMentions("订单", offeredSources()).map((s) => s.kind)).toEqual(["dataset"]);
    expect(sourceMentions("", offeredSources(), 2)).toHaveLength(2);
  });

  it("hands an asked source to the agent workspace once", () => {
    const show = vi.fn();
    installAskAgent(show);
    askAgentAbout(readerFileSource(file));
    expect(show).toHaveBeenCalledWith("agent");
    expect(takePendingSources().map((s) => s.key)).toEqual(["reader:f1"]);
    expect(takePendingSources()).toEqual([]);
  });
});
