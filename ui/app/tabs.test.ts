import { TAB_LIMIT, TabStrip, keptTab, stepTab, withoutTab, withTab, type Tab } from "./tabs";

// The strip's elements are never drawn here: only its change event is heard.
vi.mock("./dom", () => ({ h: () => ({}), clear: () => {} }));

const t = (id: string, kept = true): Tab => ({ stableId: id, relPath: `${id}.md`, kept });
const ids = (tabs: Tab[]) => tabs.map((x) => x.stableId);

describe("tabs", () => {
  it("opens kept tabs after the active tab and reuses a note's own tab", () => {
    let tabs = withTab([], t("a"), null);
    tabs = withTab(tabs, t("b"), "a");
    tabs = withTab(tabs, t("c"), "a");
    expect(ids(tabs)).toEqual(["a", "c", "b"]);
    tabs = withTab(tabs, { stableId: "b", relPath: "moved/b.md" }, "c");
    expect(tabs.map((x) => x.relPath)).toEqual(["a.md", "c.md", "moved/b.md"]);
    expect(tabs.every((x) => x.kept)).toBe(true);
  });
  it.each([
    ["browsing many notes keeps one preview tab", [t("a"), t("p", false)], "p", ["a", "n"]],
    ["the preview tab is taken over wherever it stands", [t("p", false), t("a"), t("b")], "b", ["n", "a", "b"]],
    ["with no preview tab the note opens after the active one", [t("a"), t("b")], "a", ["a", "n", "b"]],
  ])("%s", (_name, tabs, active, want) => {
    const next = withTab(tabs, t("n", false), active);
    expect(ids(next)).toEqual(want);
    expect(next.filter((x) => !x.kept)).toHaveLength(1);
  });
  it("a note opened a hundred times in preview leaves the strip one tab long", () => {
    let tabs: Tab[] = [t("home")];
    for (let i = 0; i < 100; i++) tabs = withTab(tabs, t(`n${i}`, false), tabs[tabs.length - 1]!.stableId);
    expect(ids(tabs)).toEqual(["home", "n99"]);
  });
  it("editing or double-clicking keeps the tab, and the next open adds one beside it", () => {
    let tabs = withTab([], t("a", false), null);
    tabs = keptTab(tabs, "a");
    tabs = withTab(tabs, t("b", false), "a");
    expect(ids(tabs)).toEqual(["a", "b"]);
    expect(withTab(tabs, t("a", false), "b").find((x) => x.stableId === "a")?.kept).toBe(true);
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
  it.each([
    ["b", 1, "c"],
    ["c", 1, "a"],
    ["a", -1, "c"],
    [null, 1, "a"],
  ])("stepping from %s by %i reaches %s", (active, step, want) => {
    expect(stepTab([t("a"), t("b"), t("c")], active, step)?.stableId).toBe(want);
  });
});

describe("the tab strip's change event", () => {
  it("tells subscribers of each change to the open tabs, unless the caller tells them later", () => {
    const strip = new TabStrip();
    const heard: string[] = [];
    const stop = strip.subscribe(() => heard.push(strip.tabs.map((x) => `${x.relPath}${x.kept ? "" : "?"}`).join(",")));
    strip.adopt("v2", [t("z")]);
    strip.opened({ stableId: "a", relPath: "a.md" }, null);
    strip.keep("a", true);
    strip.opened(t("b"), "a");
    strip.moved("b.md", "docs/b.md");
    strip.park("v1");
    strip.unpark("v2");
    strip.unpark("v1");
    strip.removedWithin("docs");
    strip.remove("a");
    stop();
    strip.opened(t("c"), null);
    // Adopting and parking change no shown tab; the kept tab is told with the next change.
    expect(heard).toEqual(["a.md?", "a.md,b.md", "a.md,docs/b.md", "z.md", "a.md,docs/b.md", "a.md", ""]);
  });
});
