import { linkTarget, markdownLinkAt } from "./md-links";

describe("Markdown links", () => {
  const line = "高亮 · [第 2 页](file:///home/me/%E6%8A%A5%E5%91%8A%20%28%E7%BB%88%E7%A8%BF%29.pdf#page=2) 与 ![图](a.png)";

  it("finds the link under a place of the line", () => {
    expect(markdownLinkAt(line, 6)).toBe("file:///home/me/%E6%8A%A5%E5%91%8A%20%28%E7%BB%88%E7%A8%BF%29.pdf#page=2");
    expect(markdownLinkAt(line, 1)).toBeNull();
    expect(markdownLinkAt(line, line.length - 2)).toBeNull();
    expect(markdownLinkAt("[a](<资料/年度 报告.pdf>)", 2)).toBe("资料/年度 报告.pdf");
    expect(markdownLinkAt("[a](b(1).pdf)", 2)).toBe("b(1).pdf");
  });

  it.each([
    ["file:///home/me/%E6%8A%A5%E5%91%8A%20%28%E7%BB%88%E7%A8%BF%29%232.pdf#page=3", { kind: "file", path: "/home/me/报告 (终稿)#2.pdf", page: 3 }],
    ["file://localhost/tmp/a.pdf", { kind: "file", path: "/tmp/a.pdf", page: null }],
    ["%E8%B5%84%E6%96%99/field-notes.pdf#page=2", { kind: "vault", relPath: "资料/field-notes.pdf", page: 2 }],
    ["./笔记.md", { kind: "vault", relPath: "笔记.md", page: null }],
    ["https://example.org/a?b=1#c", { kind: "web", url: "https://example.org/a?b=1#c" }],
    ["#heading", null],
    ["javascript:alert(1)", null],
    ["file:///bad%E0%A4%A", null],
  ])("reads %s", (href, target) => {
    expect(linkTarget(href)).toEqual(target);
  });
});
