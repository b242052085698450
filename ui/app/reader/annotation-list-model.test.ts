import { describe, expect, it } from "vitest";
import type { AnnotationRecord } from "../wire/reader";
import { annotationList, exportMarkdown, exportName } from "./annotation-list-model";
import { pageLink } from "../source-links";

function thread(id: string, page: number, createdAt: string, extra: Partial<AnnotationRecord> = {}): AnnotationRecord {
  return {
    annotationId: id, stableId: "s", revision: 1, status: "open", author: "我", createdAt, body: `批注 ${id}`,
    selectedText: `摘录 ${id}`, anchorJson: JSON.stringify({ page }), repliesJson: "[]", resolutionJson: null,
    mark: "highlight", styleJson: "{}", ...extra,
  };
}

describe("the annotation list of a whole document", () => {
  it("lists every page's live threads in reading order", () => {
    const list = annotationList([
      thread("c", 3, "2026-01-01T00:00:00Z"),
      thread("a", 1, "2026-01-03T00:00:00Z"),
      thread("gone", 1, "2026-01-01T00:00:00Z", { status: "deleted" }),
      thread("b", 1, "2026-01-02T00:00:00Z"),
    ]);
    expect(list.map((l) => [l.record.annotationId, l.page])).toEqual([["b", 1], ["a", 1], ["c", 3]]);
  });
});

describe("exported annotations", () => {
  const vault = { title: "报告", target: "资料/年度 报告.pdf", inVault: true };

  it.each([
    [vault, 3, "[第 3 页](%E8%B5%84%E6%96%99/%E5%B9%B4%E5%BA%A6%20%E6%8A%A5%E5%91%8A.pdf#page=3)"],
    [{ title: "x", target: "/home/me/a b.pdf", inVault: false }, 1, "[第 1 页](file:///home/me/a%20b.pdf#page=1)"],
    // Names that would end the link or start its fragment early.
    [{ title: "x", target: "/home/me/报告 (终稿)#2?.pdf", inVault: false }, 2, "[第 2 页](file:///home/me/%E6%8A%A5%E5%91%8A%20%28%E7%BB%88%E7%A8%BF%29%232%3F.pdf#page=2)"],
    [{ title: "x", target: "书 (1)/a#b.pdf", inVault: true }, 4, "[第 4 页](%E4%B9%A6%20%281%29/a%23b.pdf#page=4)"],
  ])("links each excerpt back to its page", (source, page, link) => {
    expect(pageLink(source, page)).toBe(link);
  });

  it("writes excerpts by page with their notes, replies and links", () => {
    const text = exportMarkdown(
      vault,
      annotationList([
        thread("two", 2, "2026-01-01T00:00:00Z", { selectedText: "第一行\n第二行", mark: "underline", repliesJson: JSON.stringify([{ author: "我", body: "同意", createdAt: "t" }]) }),
        thread("one", 1, "2026-01-01T00:00:00Z", { body: "" }),
      ]),
      new Date("2026-12-17T10:00:00Z"),
    );
    expect(text).toContain('title: "报告 的批注"');
    expect(text.indexOf("## 第 1 页")).toBeLessThan(text.indexOf("## 第 2 页"));
    expect(text).toContain("> 第一行\n> 第二行\n");
    expect(text).toContain("下划线 · [第 2 页]");
    expect(text).toContain("- 我：同意");
    expect(text).not.toContain("批注 one");
  });

  it("says so when there is nothing to export", () => {
    expect(exportMarkdown(vault, [], new Date(0))).toContain("这份资料还没有批注。");
  });

  it.each([
    ["报告", 1, "报告 的批注.md"],
    ["报告", 2, "报告 的批注 2.md"],
    ["a/b:c", 1, "a b c 的批注.md"],
    ["  ", 1, "资料 的批注.md"],
  ])("names the note for %s", (title, attempt, name) => {
    expect(exportName(title, attempt)).toBe(name);
  });
});
