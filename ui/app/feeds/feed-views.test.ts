import { describe, expect, it } from "vitest";
import type { SignalItem } from "./feed-api";
import { batchSteps, defaultTitle, FEED_VIEWS, feedKey, feedOwnName, foldersOf, imageAssetId, listRevision, needsRestore, shownItems, unreadCounts } from "./feed-views";

const item = (id: string, status = "unseen"): SignalItem => ({ id, title: id, status });
const view = (id: string) => FEED_VIEWS.find((v) => v.id === id)!;
const ids = (list: SignalItem[]) => list.map((i) => i.id);

describe("feed views", () => {
  it("shows only unread items in the unread view, and everything active in all", () => {
    const items = [item("a"), item("b", "later"), item("c", "saved"), item("d")];
    expect(ids(shownItems(items, view("unread"), null, []))).toEqual(["a", "d"]);
    expect(ids(shownItems(items, view("all"), null, []))).toEqual(["a", "b", "c", "d"]);
  });

  it("keeps the open item in its place after reading takes it out of the view", () => {
    const before = [item("a"), item("b"), item("c")];
    const after = [item("a"), item("c")];
    expect(ids(shownItems(after, view("unread"), item("b", "dismissed"), before))).toEqual(["a", "b", "c"]);
    expect(ids(shownItems(after, view("unread"), item("x", "dismissed"), before))).toEqual(["a", "c"]);
  });

  it.each([
    [{ key: "j" }, "next"],
    [{ key: "k" }, "previous"],
    [{ key: "s" }, "save"],
    [{ key: "l" }, "later"],
    [{ key: "e" }, "dismiss"],
    [{ key: "v" }, "original"],
    [{ key: "s", ctrlKey: true }, null],
    [{ key: "q" }, null],
  ])("maps %j to %s", (e, action) => {
    expect(feedKey({ ctrlKey: false, metaKey: false, altKey: false, ...e })).toBe(action);
  });

  it.each([
    ["https://www.example.com/feed.xml", "example.com"],
    ["http://127.0.0.1:8080/rss", "127.0.0.1"],
    ["not a url", "not a url"],
  ])("names %s %s by default", (url, title) => {
    expect(defaultTitle(url)).toBe(title);
  });

  it.each([
    ["", "The Coastal Courier", "The Coastal Courier"],
    ["", "  Two\n  lines ", "Two lines"],
    ["海岸信使", "The Coastal Courier", null],
    ["", "", null],
    ["", "Untitled Feed", null],
    ["", undefined, null],
  ])("a subscription typed %j of a feed titled %j is named %j", (typed, feedTitle, name) => {
    expect(feedOwnName(typed, feedTitle)).toBe(name);
  });

  it("keeps a long feed title within the 512 bytes a name takes", () => {
    const name = feedOwnName("", "海".repeat(400))!;
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(512);
    expect(name).toBe("海".repeat(170));
  });

  it.each([
    ["unseen", "later", false],
    ["dismissed", "later", true],
    ["dismissed", "save", true],
    ["later", "dismiss", true],
    ["saved", "save", false],
    ["promoted", "save", false],
    ["dismissed", "restore", false],
  ])("a %s item restored before %s: %s", (status, action, expected) => {
    expect(needsRestore(status, action)).toBe(expected);
  });
});

describe("feed management", () => {
  const sub = (id: string, folder: string) => ({ id, folder });
  it("groups subscriptions by folder in list order and names the list a move is made against", () => {
    const subs = [sub("a", "新闻"), sub("b", "新闻"), sub("c", "未分组")];
    expect(foldersOf(subs).map((g) => [g.folder, g.subs.map((s) => s.id)])).toEqual([["新闻", ["a", "b"]], ["未分组", ["c"]]]);
    expect(listRevision(subs)).toEqual(["新闻:a", "新闻:b", "未分组:c"]);
  });

  it("counts unread items in all and per feed", () => {
    const items = [
      { status: "unseen", sourceId: "s1" },
      { status: "unseen", sourceId: "s1" },
      { status: "dismissed", sourceId: "s1" },
      { status: "unseen", sourceId: "s2" },
      { status: "later", sourceId: "s2" },
    ];
    const counts = unreadCounts(items);
    expect(counts.total).toBe(3);
    expect(counts.bySource.get("s1")).toBe(2);
    expect(counts.bySource.get("s2")).toBe(1);
  });

  it("restores only the items sorted another way before a batch, and leaves those already so", () => {
    const items = [item("a"), item("b", "later"), item("c", "dismissed"), item("d", "saved")];
    expect(batchSteps(items, "dismiss")).toEqual({ restore: ["b", "d"], apply: ["a", "b", "d"] });
    expect(batchSteps(items, "later")).toEqual({ restore: ["c", "d"], apply: ["a", "c", "d"] });
  });

  it("names an article's image as the runtime's extractor does", async () => {
    // The first 24 hex digits of the address's SHA-256.
    expect(await imageAssetId("https://courier.example/images/2026/12/harbour-breach.png")).toBe("img-dc1ed8ac76769e333f7ed666");
  });
});
