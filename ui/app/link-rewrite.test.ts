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

const search = vi.fn();
const read = vi.fn();
const write = vi.fn();
vi.mock("./api", () => ({
  api: {
    search: (...args: unknown[]) => search(...args),
    read: (...args: unknown[]) => read(...args),
    write: (...args: unknown[]) => write(...args),
  },
}));

describe("following a rename across the vault", () => {
  const linking = "见 [[旧名]]。";
  const followed = "见 [[新名]]。";
  const after = [{ relPath: "新名.md" }, { relPath: "b.md" }];

  // One note (b.md) links to the renamed one; it is closed, open and clean,
  // or open with edits. The workspace records what it was asked to do.
  function workspace(open: "closed" | "clean" | "dirty") {
    const steps: string[] = [];
    let editorText = `${linking}我的改动`;
    const doc = open === "closed" ? null : { stableId: "b", relPath: "b.md", baseHash: "h1", state: open };
    const view = {
      state: { doc: { toString: () => editorText, length: editorText.length } },
      dispatch: (t: { changes: { insert: string } }) => {
        editorText = t.changes.insert;
        steps.push("editor");
      },
    };
    const host = {
      vaults: { current: { recentId: "rv" } },
      session: { doc, editor: { view }, tookDiskText: (_d: unknown, hash: string, text: string) => steps.push(`took ${hash} ${text}`) },
      renderDocument: () => void steps.push("render"),
    };
    return { host, steps, editorText: () => editorText };
  }

  beforeEach(() => {
    search.mockReset().mockResolvedValue({ documents: [{ objectRef: { stableId: "b" }, relPath: "b.md" }], matchedDocuments: 1 });
    read.mockReset().mockResolvedValue({ text: linking, hash: "h1" });
    write.mockReset().mockResolvedValue({ outcome: "written", relPath: "b.md", afterHash: "h2" });
  });

  it.each([
    ["closed", [["rv", "b", followed, "h1"]], []],
    ["clean", [["rv", "b", followed, "h1"]], [`took h2 ${followed}`, "render"]],
    // Edits in the editor are the person's: the link changes there and is
    // saved with them, never written over them on disk.
    ["dirty", [], ["editor"]],
  ] as const)("a %s note is rewritten", async (open, writes, steps) => {
    const { followRenamedLinks } = await import("./link-rewrite");
    const w = workspace(open);
    const result = await followRenamedLinks(w.host as never, "rv", "旧名.md", "新名.md", after as never);
    expect(write.mock.calls).toEqual(writes);
    expect(w.steps).toEqual(steps);
    expect(result).toEqual({ rewritten: ["b.md"], failed: [] });
    if (open === "dirty") expect(w.editorText()).toBe(`${followed}我的改动`);
  });

  it("names the note whose text changed before its link could be written", async () => {
    const { followRenamedLinks } = await import("./link-rewrite");
    write.mockResolvedValue({ outcome: "conflict" });
    const w = workspace("clean");
    const result = await followRenamedLinks(w.host as never, "rv", "旧名.md", "新名.md", after as never);
    expect(result).toEqual({ rewritten: [], failed: ["b.md"] });
    expect(w.steps).toEqual([]);
  });
});
