import { TAB_LIMIT, withoutTab, withTab, type Tab } from "./tabs";

const t = (id: string): Tab => ({ stableId: id, relPath: `${id}.md` });

describe("tabs", () => {
  it("opens after the active tab and reuses a note's own tab", () => {
    let tabs = withTab([], t("a"), null);
    tabs = withTab(tabs, t("b"), "a");
    tabs = withTab(tabs, t("c"), "a");
    expect(tabs.map((x) => x.stableId)).toEqual(["a", "c", "b"]);
    tabs = withTab(tabs, { stableId: "b", relPath: "moved/b.md" }, "c");
    expect(tabs.map((x) => x.relPath)).toEqual(["a.md", "c.md", "moved/b.md"]);
  });
  it("drops the oldest beyond the limit, never the one being opened", () => {
    let tabs: Tab[] = [];
    for (let i = 0; i < TAB_LIMIT + 3; i++) tabs = withTab(tabs, t(`n${i}`), tabs[tabs.length - 1]?.stableId ?? null);
    expect(tabs).toHaveLength(TAB_LIMIT);
    expect(tabs[tabs.length - 1]!.stableId).toBe(`n${TAB_LIMIT + 2}`);
    expect(tabs[0]!.stableId).toBe("n3");
  });
  it("closing the active tab moves right, then left", () => {
    const tabs = [t("a"), t("b"), t("c")];
    expect(withoutTab(tabs, "b", "b").next?.stableId).toBe("c");
    expect(withoutTab(tabs, "c", "c").next?.stableId).toBe("b");
    expect(withoutTab(tabs, "a", "c").next?.stableId).toBe("c");
    expect(withoutTab([t("a")], "a", "a")).toEqual({ tabs: [], next: null });
  });
});
