import { describe, expect, it } from "vitest";
import { findHits, hitLabel, itemsOfHit, stepHit } from "./find-model";

describe("find in a document", () => {
  const pages = [
    { page: 2, items: ["Second ", "page: pdf"] },
    { page: 1, items: ["The PDF ", "reader finds", " PDF words"] },
  ];

  it.each([
    ["pdf", [[1, 4, 7], [1, 21, 24], [2, 13, 16]]],
    ["ＰＤＦ", [[1, 4, 7], [1, 21, 24], [2, 13, 16]]],
    ["reader finds", [[1, 8, 20]]],
    ["nothing", []],
    ["   ", []],
  ])("finds %s in page order", (query, expected) => {
    expect(findHits(pages, query).map((h) => [h.page, h.start, h.end])).toEqual(expected);
  });

  it("keeps offsets of the original text when folding changes the length", () => {
    const hits = findHits([{ page: 1, items: ["5㎎ of salt"] }], "salt");
    expect(hits).toEqual([{ page: 1, start: 6, end: 10 }]);
  });

  it("finds a word that two items split", () => {
    const items = ["rea", "der"];
    const [hit] = findHits([{ page: 1, items }], "reader");
    expect(itemsOfHit(items, hit!)).toEqual([
      { item: 0, from: 0, to: 3 },
      { item: 1, from: 0, to: 3 },
    ]);
  });

  it("steps through hits and wraps round", () => {
    expect(stepHit(0, -1, true)).toBe(-1);
    expect(stepHit(3, -1, true)).toBe(0);
    expect(stepHit(3, -1, false)).toBe(2);
    expect(stepHit(3, 2, true)).toBe(0);
    expect(stepHit(3, 0, false)).toBe(2);
    expect(hitLabel(0, -1)).toBe("没有找到");
    expect(hitLabel(3, 1)).toBe("2 / 3");
  });
});

describe("a selection's place on the page", async () => {
  const { joinedOffset } = await import("./pdf-view");
  it.each([
    [0, 0, 0],
    [1, 2, 9],
    [2, 99, 15],
    [1, -3, 7],
  ])("item %i at %i lies at %i of the page", (index, offset, expected) => {
    expect(joinedOffset(["The PDF", " reader", "!"], index, offset)).toBe(expected);
  });
});
