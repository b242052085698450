import { compactionSentence, sizeLabel, sourceLabel } from "./context-tray";
import { nextRating } from "./message-rating";

describe("the context tray's words", () => {
  it.each([
    [{ text: "a".repeat(12), complete: true, truncated: false }, "12 字"],
    [{ text: "a".repeat(25_000), complete: true, truncated: false }, "2.5 万字"],
    [{ text: "a".repeat(2_000), complete: false, truncated: true }, "2000 字 以上"],
  ])("sizes %#", (preview, label) => expect(sizeLabel(preview)).toBe(label));

  it("names where a source comes from", () => {
    expect(sourceLabel({ candidateId: "c", title: "简报.md", kind: "document", ownerRef: "knowledge", handleRef: "h" })).toBe("知识库 · 文档");
    expect(sourceLabel({ candidateId: "s", title: "voyage.md", kind: "attachment" })).toBe("附件");
  });

  it.each([
    ["running", "正在压缩"],
    ["completed", "到第 9 条"],
    ["failed", "压缩没有完成"],
    ["nothing_to_compact", "没有需要压缩"],
    ["none", "可以让模型"],
  ])("says the compaction state %s", (state, words) => {
    expect(compactionSentence({ state, code: null, throughSeq: "9", summary: null })).toContain(words);
  });

  it("takes a rating back when it is pressed again", () => {
    expect(nextRating(null, "up")).toBe("up");
    expect(nextRating("up", "up")).toBeNull();
    expect(nextRating("up", "down")).toBe("down");
  });
});
