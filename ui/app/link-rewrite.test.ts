import { rewriteLinks } from "./link-rewrite";

describe("links after a rename", () => {
  const before = ["读书/读书-0065 记录迭代.md", "读书/其他.md", "归档/同名.md", "同名.md"];
  const after = ["读书/读书-0066 新名字.md", "读书/其他.md", "归档/同名.md", "同名.md"];
  const from = "读书/读书-0065 记录迭代.md";
  const to = "读书/读书-0066 新名字.md";

  it.each([
    ["a bare name", "见 [[读书-0065 记录迭代]]。", "见 [[读书-0066 新名字]]。"],
    ["any case of the name", "[[读书-0065 记录迭代]] [[读书-0065 记录迭代 ]]", "[[读书-0066 新名字]] [[读书-0066 新名字]]"],
    ["a heading and a shown text", "[[读书-0065 记录迭代#第二节|那篇]]", "[[读书-0066 新名字#第二节|那篇]]"],
    ["a path", "[[读书/读书-0065 记录迭代]]", "[[读书/读书-0066 新名字]]"],
    ["a path with its extension", "[[读书/读书-0065 记录迭代.md]]", "[[读书/读书-0066 新名字.md]]"],
  ])("follows %s", (_what, text, want) => {
    expect(rewriteLinks(text, from, to, before, after)).toBe(want);
  });

  it("leaves links to other notes, code and unrelated text alone", () => {
    const text = "[[其他]] `[[读书-0065 记录迭代]]`\n```\n[[读书-0065 记录迭代]]\n```\n读书-0065 记录迭代\n[[读书-0065 记录迭代]]";
    expect(rewriteLinks(text, from, to, before, after)).toBe(
      "[[其他]] `[[读书-0065 记录迭代]]`\n```\n[[读书-0065 记录迭代]]\n```\n读书-0065 记录迭代\n[[读书-0066 新名字]]",
    );
  });

  it("rewrites only the links that led to the renamed one of two notes of a name", () => {
    // [[同名]] led to the top one; renaming the one in 归档 leaves it.
    const renamedDeep = ["读书/读书-0065 记录迭代.md", "读书/其他.md", "归档/改过.md", "同名.md"];
    expect(rewriteLinks("[[同名]] [[归档/同名]]", "归档/同名.md", "归档/改过.md", before, renamedDeep)).toBe("[[同名]] [[归档/改过]]");
    // Renaming the top one: its bare links would now find the other, so they take its path.
    const renamedTop = ["读书/读书-0065 记录迭代.md", "读书/其他.md", "归档/同名.md", "顶层.md"];
    expect(rewriteLinks("[[同名]]", "同名.md", "顶层.md", before, renamedTop)).toBe("[[顶层]]");
  });

  it("keeps path links into a renamed folder working", () => {
    const folderAfter = ["书单/读书-0065 记录迭代.md", "书单/其他.md", "归档/同名.md", "同名.md"];
    expect(rewriteLinks("[[读书/其他|x]] [[其他]]", "读书", "书单", before, folderAfter)).toBe("[[书单/其他|x]] [[其他]]");
  });
});
