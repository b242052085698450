import { parseFailure } from "./bridge";
import { DRAFT_WRITE_MS, Drafts, type KeyValueStore } from "./drafts";
import { fuzzyScore, rankPaths } from "./fuzzy";
import { offsetOf, searchableQuery, splitHighlight } from "./highlight";
import { freshNoteName, isWithin, noteFileName, parentPath, rebase } from "./paths";
import { actionFor } from "./shortcuts";
import { orderSiblings, reorder } from "./tree-order";

describe("command failures", () => {
  it.each([
    ['{"code":"not-found","message":"no document carries this identity"}', "not-found", "no document carries this identity", null],
    ['{"code":"target-exists","message":"target already exists","path":"notes"}', "target-exists", "target already exists", "notes"],
    ["unauthorized", null, "unauthorized", null],
    ["{not json", null, "{not json", null],
    ['{"code":"x"}', null, '{"code":"x"}', null],
  ])("%s", (raw, code, message, path) => {
    expect(parseFailure(raw)).toEqual({ code, message, path });
  });
});

describe("paths", () => {
  it("rebases paths below a renamed folder only", () => {
    expect(rebase("docs/a.md", "docs", "notes")).toBe("notes/a.md");
    expect(rebase("docs", "docs", "notes")).toBe("notes");
    expect(rebase("docs2/a.md", "docs", "notes")).toBe("docs2/a.md");
    expect(isWithin("docs2/a.md", "docs")).toBe(false);
    expect(isWithin("docs/a.md", "docs")).toBe(true);
    expect(parentPath("a/b/c.md")).toBe("a/b");
    expect(parentPath("c.md")).toBe("");
  });
  it("names new notes without clashing, ignoring case", () => {
    expect(freshNoteName([])).toBe("未命名.md");
    expect(freshNoteName(["未命名.md", "未命名 2.MD"])).toBe("未命名 3.md");
    expect(noteFileName(" 计划 ")).toBe("计划.md");
    expect(noteFileName("读书.markdown")).toBe("读书.markdown");
  });
});

describe("navigation order", () => {
  const entries = [
    { name: "b.md", directory: false },
    { name: "文件夹", directory: true },
    { name: "a10.md", directory: false },
    { name: "a2.md", directory: false },
  ];
  it("puts folders first and numbers in reading order without a stored order", () => {
    expect(orderSiblings(entries, undefined).map((e) => e.name)).toEqual(["文件夹", "a2.md", "a10.md", "b.md"]);
  });
  it("follows the stored order, skips names that are gone and appends the rest", () => {
    expect(orderSiblings(entries, ["b.md", "gone.md", "a10.md"]).map((e) => e.name)).toEqual(["b.md", "a10.md", "文件夹", "a2.md"]);
  });
  it("matches a subfolder's stored order by the children's paths", () => {
    const inFolder = [
      { name: "b.md", relPath: "资料/b.md", directory: false },
      { name: "a.md", relPath: "资料/a.md", directory: false },
      { name: "c.md", relPath: "资料/c.md", directory: false },
    ];
    expect(orderSiblings(inFolder, ["资料/c.md", "资料/b.md"]).map((e) => e.name)).toEqual(["c.md", "b.md", "a.md"]);
  });
  it.each([
    [["a", "b", "c"], "c", "a", false, ["c", "a", "b"]],
    [["a", "b", "c"], "a", "c", true, ["b", "c", "a"]],
    [["a", "b", "c"], "a", "b", false, ["a", "b", "c"]],
    [["a", "b", "c"], "b", "b", true, ["a", "b", "c"]],
    [["a", "b", "c"], "a", "zz", true, ["a", "b", "c"]],
  ])("reorder(%j, %s onto %s, after=%s)", (names, moved, target, after, want) => {
    expect(reorder(names, moved, target, after)).toEqual(want);
  });
});

describe("highlights", () => {
  it("splits by scalar values, so characters outside the BMP count once", () => {
    expect(splitHighlight("😀 alpha beta", 2, 7)).toEqual([
      { text: "😀 ", hit: false },
      { text: "alpha", hit: true },
      { text: " beta", hit: false },
    ]);
    expect(splitHighlight("中文检索", 2, 4)).toEqual([
      { text: "中文", hit: false },
      { text: "检索", hit: true },
    ]);
  });
  it("clamps ranges that run past the text", () => {
    expect(splitHighlight("abc", 1, 99)).toEqual([
      { text: "a", hit: false },
      { text: "bc", hit: true },
    ]);
    expect(splitHighlight("abc", 5, 9)).toEqual([{ text: "abc", hit: false }]);
  });
  it("maps a line and a scalar column to an editor offset", () => {
    const text = "one two\n😀 three\nfive";
    expect(offsetOf(text, 1, 5)).toBe(4);
    expect(offsetOf(text, 2, 3)).toBe(text.indexOf("three"));
    expect(offsetOf(text, 9, 1)).toBe(text.length);
    expect(offsetOf(text, 1, 99)).toBe(7);
  });
  it("keeps queries inside what the search command accepts", () => {
    expect(searchableQuery("   ")).toBeNull();
    expect(searchableQuery("a\tb")).toBe("a b");
    expect(Array.from(searchableQuery("字".repeat(300))!).length).toBe(256);
  });
});

describe("shortcuts", () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  it.each([
    [key("n", { ctrlKey: true }), "new-note"],
    [key("N", { metaKey: true }), "new-note"],
    [key("s", { ctrlKey: true }), "save"],
    [key("F", { ctrlKey: true, shiftKey: true }), "search"],
    [key("p", { ctrlKey: true }), "quick-switch"],
    [key("o", { metaKey: true }), "quick-switch"],
    [key("w", { ctrlKey: true }), "close-tab"],
    [key("Tab", { ctrlKey: true }), "next-tab"],
    [key("Tab", { ctrlKey: true, shiftKey: true }), "previous-tab"],
    [key("PageDown", { ctrlKey: true }), "next-tab"],
    [key("PageUp", { ctrlKey: true }), "previous-tab"],
    [key("P", { ctrlKey: true, shiftKey: true }), "palette"],
    [key("ArrowLeft", { altKey: true }), "back"],
    [key("ArrowRight", { altKey: true }), "forward"],
    [key("ArrowLeft", { altKey: true, shiftKey: true }), null],
    [key("ArrowLeft", { ctrlKey: true }), null],
    [key("ArrowLeft"), null],
    [key("Tab"), null],
    [key("Escape"), "escape"],
    [key("s"), null],
    [key("f", { ctrlKey: true }), null],
    [key("s", { ctrlKey: true, altKey: true }), null],
  ])("%j -> %s", (event, action) => {
    expect(actionFor(event)).toBe(action);
  });
});

describe("quick switch ranking", () => {
  it("requires every character in order and prefers the file name", () => {
    expect(fuzzyScore("xyz", "notes/a.md")).toBeNull();
    expect(rankPaths("plan", ["plan/notes.md", "work/plan.md", "p/l/a/n.md"])[0]).toBe("work/plan.md");
    expect(rankPaths("周报", ["2024/周报.md", "日记.md"])).toEqual(["2024/周报.md"]);
  });
  // A vault of numbered notes: "0007" is spelled out by many other names.
  const numbered = ["0100 周报.md", "a/0070 计划.md", "b/1000 7月.md", "阅读/读书-0007 记录迭代.md", "0007.md", "0007 附录.pdf", "x/00107.md", "x/0007-草稿.md"];
  it.each([
    ["0007", ["0007.md", "0007 附录.pdf", "x/0007-草稿.md", "阅读/读书-0007 记录迭代.md"]],
    ["读书-0007", ["阅读/读书-0007 记录迭代.md"]],
    ["0007 附录", ["0007 附录.pdf"]],
  ])("names holding %s whole rank above scattered matches", (query, first) => {
    expect(rankPaths(query, numbered).slice(0, first.length)).toEqual(first);
  });
  it("a name equal to the query comes before one that only starts with it, whatever the folder", () => {
    expect(rankPaths("plan", ["deep/inside/folders/plan.md", "plan-b.md", "planning.md"])).toEqual(["deep/inside/folders/plan.md", "plan-b.md", "planning.md"]);
  });
});

describe("drafts", () => {
  class MemoryStore implements KeyValueStore {
    data = new Map<string, string>();
    getItem(k: string) {
      return this.data.get(k) ?? null;
    }
    setItem(k: string, v: string) {
      this.data.set(k, v);
    }
    removeItem(k: string) {
      this.data.delete(k);
    }
  }
  const draft = { recentId: "rv-1", stableId: "s-1", relPath: "a.md", text: "未保存", baseHash: "sha256:00" };

  it("survives a new window through storage and is gone once dropped", () => {
    const store = new MemoryStore();
    new Drafts(store).put(draft);
    const reopened = new Drafts(store);
    expect(reopened.get("rv-1", "s-1")).toEqual(draft);
    expect(reopened.has("rv-2", "s-1")).toBe(false);
    reopened.drop("rv-1", "s-1");
    expect(new Drafts(store).get("rv-1", "s-1")).toBeUndefined();
    expect(store.data.size).toBe(0);
  });
  it("keeps drafts in memory when storage refuses them and drops damaged entries", () => {
    const full: KeyValueStore = {
      getItem: () => null,
      setItem: () => {
        throw new Error("quota");
      },
      removeItem: () => {},
    };
    const drafts = new Drafts(full);
    drafts.put(draft);
    expect(drafts.get("rv-1", "s-1")?.text).toBe("未保存");

    const store = new MemoryStore();
    store.setItem("ostrel.draft.rv-1/s-1", "{broken");
    expect(new Drafts(store).get("rv-1", "s-1")).toBeUndefined();
    expect(store.data.size).toBe(0);
  });

  // Typing, on a clock of our own: the writes the drafts asked for wait in
  // `waiting` until the test runs them, as a frame after their time would.
  function typing() {
    const store = new MemoryStore();
    let now = 1000;
    const waiting: { at: number; run: () => void }[] = [];
    const drafts = new Drafts(store, (ms, run) => waiting.push({ at: now + ms, run }), () => now);
    const stored = () => (store.data.has("ostrel.draft.rv-1/s-1") ? (JSON.parse(store.data.get("ostrel.draft.rv-1/s-1")!) as { text: string }).text : null);
    // A rope whose string is counted: only writes should ask for it.
    let strings = 0;
    const text = (t: string) => ({ toString: () => (strings++, t) });
    const { text: _, ...meta } = draft;
    return {
      drafts,
      stored,
      key: (t: string, after: number) => {
        now += after;
        drafts.keep(meta, text(t));
      },
      runDue: () => {
        for (const w of waiting.splice(0).sort((a, b) => a.at - b.at)) {
          now = Math.max(now, w.at);
          w.run();
        }
      },
      waiting,
      strings: () => strings,
      store,
    };
  }

  it("stores the first key after a quiet spell at once and the keys after it together, the last one included", () => {
    const t = typing();
    t.key("a", 0);
    // A crash right after the first key still finds it.
    expect(t.stored()).toBe("a");
    expect(new Drafts(t.store).get("rv-1", "s-1")?.text).toBe("a");
    for (const typed of ["ab", "abc", "abcd"]) t.key(typed, 70);
    expect(t.stored()).toBe("a");
    expect(t.waiting).toHaveLength(1);
    expect(t.waiting[0]!.at).toBe(1000 + DRAFT_WRITE_MS);
    // Memory has every key at once: reopening the note in this window finds the last.
    expect(t.drafts.get("rv-1", "s-1")?.text).toBe("abcd");
    t.runDue();
    expect(t.stored()).toBe("abcd");
    // Four keys, two writes, and the rope turned into a string only for those
    // (and the one read of memory above).
    expect(t.strings()).toBe(3);
    // Quiet again: the next key is stored at once.
    t.key("abcde", 2 * DRAFT_WRITE_MS);
    expect(t.stored()).toBe("abcde");
    expect(t.waiting).toHaveLength(0);
  });

  it("stores what waits when flushed, and a waiting write does not bring back a dropped draft", () => {
    const flushed = typing();
    flushed.key("a", 0);
    flushed.key("ab", 10);
    flushed.drafts.flush();
    // As a reload does: a new window finds the last key.
    expect(new Drafts(flushed.store).get("rv-1", "s-1")?.text).toBe("ab");
    flushed.runDue();
    expect(flushed.stored()).toBe("ab");

    const saved = typing();
    saved.key("a", 0);
    saved.key("ab", 10);
    saved.drafts.drop("rv-1", "s-1");
    saved.runDue();
    expect(saved.stored()).toBeNull();
    expect(saved.drafts.has("rv-1", "s-1")).toBe(false);
  });
});
