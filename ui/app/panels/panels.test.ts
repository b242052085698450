import { lineDiff } from "./diff";
import { headingsOf } from "./outline";
import { parseFrontMatter } from "../front-matter";
import { foreignField, selectChoices } from "./properties";
import { tagsOf } from "./vault-tags";
import { wikiTargets, resolveLink } from "./links";
import { pendingDraft, settledDraft } from "./versions";
import type { RevisionDraftReceipt } from "../wire/notes";

describe("outline", () => {
  it("lists headings outside code and front matter, with their lines", () => {
    const text = "---\ntitle: x\n# not a heading\n---\n# 一\n\n```\n# code\n```\n## 二 ##\n#nope\n";
    expect(headingsOf(text)).toEqual([
      { level: 1, text: "一", line: 5 },
      { level: 2, text: "二", line: 10 },
    ]);
  });
});

describe("line diff", () => {
  it("marks removed and added lines around what both share", () => {
    expect(lineDiff("a\nb\nc", "a\nB\nc\nd")).toEqual([
      { kind: "same", text: "a" },
      { kind: "added", text: "B" },
      { kind: "removed", text: "b" },
      { kind: "same", text: "c" },
      { kind: "added", text: "d" },
    ]);
    expect(lineDiff("same", "same")).toEqual([{ kind: "same", text: "same" }]);
  });
  it("gives up on texts too large to compare line by line", () => {
    const big = Array.from({ length: 5000 }, (_, i) => `x${i}`).join("\n");
    const other = Array.from({ length: 5000 }, (_, i) => `y${i}`).join("\n");
    expect(lineDiff(big, other)).toBeNull();
  });
});

describe("front matter", () => {
  it("reads scalars, inline lists and block lists", () => {
    const fm = parseFrontMatter("---\ntitle: 计划\ntags: [a, \"b c\"]\nauthor:\n  - 甲\n  - 乙\ndraft: true\ncount: 3\n---\n# x\n");
    expect(fm).toEqual({ title: "计划", tags: ["a", "b c"], author: ["甲", "乙"], draft: true, count: 3 });
    expect(parseFrontMatter("# no front matter")).toEqual({});
  });
});

describe("wiki links", () => {
  it("finds targets with aliases and headings", () => {
    expect(wikiTargets("见 [[计划]] 和 [[资料/周报|周报]]，[[计划#目标]]")).toEqual(["计划", "资料/周报", "计划"]);
  });
  it("resolves by path, then by name, ignoring case and extension", () => {
    const paths = ["资料/周报.md", "计划.md", "a/计划.md", "Readme.MD"];
    expect(resolveLink("资料/周报", paths)).toBe("资料/周报.md");
    expect(resolveLink("计划", paths)).toBe("计划.md");
    expect(resolveLink("readme", paths)).toBe("Readme.MD");
    expect(resolveLink("不存在", paths)).toBeNull();
  });
});

describe("revision drafts", () => {
  const receipt = (draft: string, baseHash: string): RevisionDraftReceipt => ({ state: { version: 1, mode: "suggest", baseline: "a\n", draft, baseHash }, token: "t" });
  it("waits to be written back while the note does not hold its text", () => {
    expect(pendingDraft(receipt("a\nb\n", "h1"), "a\n", "h1")).toEqual({ text: "a\nb\n", stale: false });
    expect(pendingDraft(receipt("a\nb\n", "h1"), "a\nc\n", "h2")).toEqual({ text: "a\nb\n", stale: true });
    expect(pendingDraft(receipt("a\nb\n", "h1"), "a\nb\n", "h2")).toBeNull();
    expect(pendingDraft(null, "a\n", "h1")).toBeNull();
  });
  it("is settled over the written text, keeping its mode and dropping its anchors", () => {
    const state = { ...receipt("a\nb\n", "h1").state, reviewedBaseline: "a\n", revisionAnchors: [{ id: "x" }] };
    expect(settledDraft(state, "a\nb\n", "h2")).toEqual({ version: 1, mode: "suggest", baseline: "a\nb\n", draft: "a\nb\n", baseHash: "h2" });
    expect(pendingDraft({ state: settledDraft(state, "a\nb\n", "h2"), token: "u" }, "a\nb\n", "h2")).toBeNull();
  });
});

describe("property form", () => {
  it("shows a select's value even when its options lack it", () => {
    expect(selectChoices(["note", "article"], "journal").map((c) => c.value)).toEqual(["", "note", "article", "journal"]);
    expect(selectChoices(["note", "article"], "note").map((c) => c.value)).toEqual(["", "note", "article"]);
    expect(selectChoices(["note"], null).map((c) => c.value)).toEqual(["", "note"]);
    // Shown by their Chinese names; a value outside the options as it is.
    expect(selectChoices(["note", "article"], "journal").map((c) => c.label)).toEqual(["—", "笔记", "文章", "journal（不在选项中）"]);
  });
  it("keeps keys outside the catalog read-only", () => {
    expect(foreignField("rating", 5)).toMatchObject({ key: "rating", readOnly: true, layer: "foreign" });
    expect(foreignField("tags2", ["a"])).toMatchObject({ kind: "list", readOnly: true });
  });
});

describe("vault tags", () => {
  it("counts each note's tags once, front matter and inline alike, the most used first", () => {
    const row = (frontmatter: string | null, inlineTags: string[]) => ({ relPath: "x.md", name: "x.md", frontmatter, inlineTags });
    expect(tagsOf([
      row("tags: [历史, 年表]", ["历史"]),
      row("tags:\n  - 年表", []),
      row(null, ["#旅行", "历史"]),
      row("tags: 单个", []),
    ])).toEqual(["历史", "年表", "单个", "旅行"]);
  });
});
