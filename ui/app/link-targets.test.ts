import { describe, expect, it } from "vitest";
import { headingOptions, linkOptions, linkTargetFor, openLinkQuery } from "./link-targets";

describe("[[ completion", () => {
  it("finds the unclosed [[ before the cursor and what was typed after it", () => {
    const cases: [string, { at: number; query: string } | null][] = [
      ["见 [[", { at: 2, query: "" }],
      ["见 [[链接", { at: 2, query: "链接" }],
      ["[[甲]] 和 [[乙", { at: 8, query: "乙" }],
      ["[[甲]] 之后", null],
      ["[[甲#标题", { at: 0, query: "甲#标题" }],
      ["[[甲#", { at: 0, query: "甲#" }],
      ["[[甲#标题#更多", null],
      ["[[甲|别名", null],
      ["一个 [ 括号", null],
    ];
    for (const [before, want] of cases) expect(openLinkQuery(before), before).toEqual(want);
  });
  it("offers the headings of the note before # that hold the typed text", () => {
    const paths = ["主题/计划.md", "计划.png"];
    const headings = ["目标", "季度计划", "计划细节", "风险"];
    expect(headingOptions("计划#计划", paths, headings).map((o) => o.target)).toEqual(["计划#计划细节", "计划#季度计划"]);
    expect(headingOptions("计划#", paths, headings).map((o) => o.label)).toEqual(headings);
    expect(headingOptions("计划#", paths, headings)[0]!.relPath).toBe("主题/计划.md");
    expect(headingOptions("没有#", paths, headings)).toEqual([]);
  });
  it("links a note by its name unless a note of that name nearer the top would be found first", () => {
    const paths = ["索引.md", "主题-01/索引.md", "主题-01/笔记-0101.md"];
    expect(linkTargetFor("主题-01/笔记-0101.md", paths)).toBe("笔记-0101");
    expect(linkTargetFor("索引.md", paths)).toBe("索引");
    expect(linkTargetFor("主题-01/索引.md", paths)).toBe("主题-01/索引");
  });
  it("offers notes only, best matches first, with the link each becomes", () => {
    const paths = ["主题-00/笔记-0001.md", "链接目标.md", "图片.png", "主题-00/链接说明.md"];
    const options = linkOptions("链接", paths);
    expect(options.map((o) => o.relPath)).toEqual(["链接目标.md", "主题-00/链接说明.md"]);
    expect(options[0]).toEqual({ relPath: "链接目标.md", label: "链接目标", target: "链接目标" });
    expect(linkOptions("", paths, 2)).toHaveLength(2);
  });
  it("puts names holding the typed text before loose matches across the path", () => {
    const two = (n: number) => String(n).padStart(2, "0");
    const paths: string[] = [];
    for (let f = 0; f < 100; f++) for (let n = 0; n < 100; n++) paths.push(`主题-${two(f)}/笔记-${two(f)}${two(n)}.md`);
    expect(linkOptions("0042", paths).map((o) => o.relPath)[0]).toBe("主题-00/笔记-0042.md");
    expect(linkOptions("笔记-00", paths, 3).map((o) => o.relPath)).toEqual(["主题-00/笔记-0000.md", "主题-00/笔记-0001.md", "主题-00/笔记-0002.md"]);
    expect(linkOptions("t42", ["t/a4b2.md", "主题/x.md"]).map((o) => o.relPath)).toEqual(["t/a4b2.md"]);
  });
});
