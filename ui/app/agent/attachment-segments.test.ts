import { describe, expect, it } from "vitest";
import { fitSegments, MAX_SEGMENTS, SEGMENTS_BYTES } from "./attachment-segments";

const size = (segments: { text: string }[]) => new TextEncoder().encode(JSON.stringify(segments)).length;

describe("attachment segments within the desktop's limits", () => {
  it.each([
    ["no text at all", [] as string[], 1],
    ["a few pages", ["第一页", "第二页"], 2],
    ["more pages than the desktop takes", Array.from({ length: MAX_SEGMENTS + 10 }, (_, i) => `第 ${i} 页`), MAX_SEGMENTS],
    ["one page past the size", ["一".repeat(SEGMENTS_BYTES)], 1],
    ["a page past the size after a small one", ["开头", "长".repeat(SEGMENTS_BYTES / 2)], 2],
  ])("%s", (_, texts, count) => {
    const segments = fitSegments(texts);
    expect(segments.length).toBe(count);
    expect(size(segments)).toBeLessThanOrEqual(SEGMENTS_BYTES);
    if (texts.length > 0) expect(segments[0]!.text.length).toBeGreaterThan(0);
  });

  it("keeps the texts as they are when they fit", () => {
    expect(fitSegments(["甲", "乙"])).toEqual([{ text: "甲" }, { text: "乙" }]);
  });
});
