import { appendedText, captureName, captureParts, captureText, captureTime, feedCaptureText, parseCapture, readerCaptureText, shownCaptures, type Capture } from "./capture-model";

describe("随手记 captures", () => {
  it("names a capture by its moment, a second one in the same second apart, and reads the time back", () => {
    const at = new Date(2026, 11, 17, 9, 5, 7);
    const first = captureName(at, new Set());
    expect(first).toBe("2026-12-17 090507.md");
    expect(captureName(at, new Set([first]))).toBe("2026-12-17 090507-2.md");
    expect(captureTime(first)).toBe(at.getTime());
    expect(captureTime("想法.md")).toBe(0);
  });
  it.each([
    [{ text: "一个念头", tags: [], done: false }],
    [{ text: "带标签\n第二行", tags: ["读书", "a: b"], done: false }],
    [{ text: "处理过了", tags: ["x"], done: true }],
  ])("keeps text, tags and done through the note: %j", (c) => {
    const back = parseCapture("随手记/2026-12-17 090507.md", "s", captureText(c));
    expect({ text: back.text, tags: back.tags, done: back.done }).toEqual(c);
  });
  it("reads tags written as a list on one line", () => {
    expect(parseCapture("a.md", "s", "---\ntags: [甲, \"乙\"]\nstatus: done\n---\n正文").tags).toEqual(["甲", "乙"]);
  });
  const c = (name: string, text: string, extra: Partial<Capture> = {}): Capture => ({ relPath: `随手记/${name}.md`, stableId: name, text, tags: [], done: false, at: captureTime(`${name}.md`), ...extra });
  const all = [c("2026-12-01 080000", "旧的 链接"), c("2026-12-17 080000", "新的 想法", { tags: ["读书"] }), c("2026-12-10 080000", "处理过", { done: true })];
  it.each([
    ["", false, ["新的 想法", "旧的 链接"]],
    ["", true, ["新的 想法", "处理过", "旧的 链接"]],
    ["想法 读书", false, ["新的 想法"]],
    ["链接 读书", false, []],
  ])("query %j, done shown %s", (query, withDone, texts) => {
    expect(shownCaptures(all, query, withDone).map((x) => x.text)).toEqual(texts);
  });
  it("appends captures to a note as paragraphs", () => {
    expect(appendedText("# 笔记\n", [all[0]!, all[1]!])).toBe("# 笔记\n\n旧的 链接\n\n新的 想法\n");
    expect(appendedText("", [all[0]!])).toBe("旧的 链接\n");
  });
  it.each([
    [{ title: "论文", target: "资料/论文 一.pdf", inVault: true }, 3, 12, "> 第一行\n> 第二行\n\n——摘自《论文》，[第 3 页](%E8%B5%84%E6%96%99/%E8%AE%BA%E6%96%87%20%E4%B8%80.pdf#page=3)"],
    [{ title: "外面", target: "/home/a/外面.pdf", inVault: false }, 1, 1, "> 第一行\n> 第二行\n\n——摘自《外面》，[原文](file:///home/a/%E5%A4%96%E9%9D%A2.pdf)"],
    // Opened from outside the vaults: the display path names a folder and
    // the file only; the core's file URL is the link.
    [{ title: "外面", target: "下载/外面 (2).pdf", inVault: false, fileUrl: "file:///home/a/%E4%B8%8B%E8%BD%BD/%E5%A4%96%E9%9D%A2%20%282%29.pdf" }, 2, 5, "> 第一行\n> 第二行\n\n——摘自《外面》，[第 2 页](file:///home/a/%E4%B8%8B%E8%BD%BD/%E5%A4%96%E9%9D%A2%20%282%29.pdf#page=2)"],
  ])("a reader passage keeps its quote lines and where it came from: %j", (source, page, pages, expected) => {
    const text = readerCaptureText("  第一行\n第二行 ", source, page, pages);
    expect(text).toBe(expected);
    // Saved as a capture it reads back whole.
    expect(parseCapture("随手记/x.md", "s", captureText({ text, tags: [], done: false })).text).toBe(expected);
  });
  it("shows a capture's Markdown links as links with their labels, images and the rest as written", () => {
    expect(captureParts("> 引文\n\n——摘自《论文》，[第 3 页](a%20b.pdf#page=3) 和 ![图](x.png) [空]()")).toEqual([
      { text: "> 引文\n\n——摘自《论文》，" },
      { label: "第 3 页", href: "a%20b.pdf#page=3" },
      { text: " 和 ![图](x.png) [空]()" },
    ]);
    expect(captureParts("[<x y>](<file:///a b.pdf>)")).toEqual([{ label: "<x y>", href: "file:///a b.pdf" }]);
    expect(captureParts("没有链接")).toEqual([{ text: "没有链接" }]);
  });
});

describe("a feed article sent to 随手记", () => {
  it("keeps the title, the summary as plain text and a link to the original", () => {
    const text = feedCaptureText({ title: "Harbour\nwall", summary: "<p>The <b>tide</b> &amp; the wall.</p>", url: "https://example.org/a (1)", sourceName: "海岸信使" });
    expect(text).toBe("Harbour wall\n\nThe tide & the wall.\n\n——来自订阅“海岸信使”，[原文](https://example.org/a%20%281%29)");
    const long = feedCaptureText({ title: "T", summary: "字".repeat(250) });
    expect(long).toBe(`T\n\n${"字".repeat(200)}…\n\n——来自订阅`);
  });
});
