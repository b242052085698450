import { describe, expect, it } from "vitest";
import { attachable, chunksOf, UPLOAD_LIMIT } from "./agent-uploads";

describe("attachment upload chunks", () => {
  it.each([
    [0, 4, []],
    [3, 4, [[0, 3]]],
    [8, 4, [[0, 4], [4, 4]]],
    [9, 4, [[0, 4], [4, 4], [8, 1]]],
  ])("%i bytes in chunks of %i", (size, chunk, expected) => {
    expect(chunksOf(size, chunk).map((c) => [c.offset, c.length])).toEqual(expected);
  });

  it("never sends a chunk larger than the desktop takes", () => {
    for (const size of [1, 262_144, 262_145, 300 * 1024, UPLOAD_LIMIT]) {
      const chunks = chunksOf(size);
      expect(Math.max(...chunks.map((c) => c.length))).toBeLessThanOrEqual(262_144);
      expect(chunks.reduce((sum, c) => sum + c.length, 0)).toBe(size);
    }
  });
});

describe("files the desktop stages", () => {
  it.each([
    ["航行日志.md", true],
    ["报告.PDF", true],
    ["图.jpeg", true],
    ["md", true],
    ["归档.zip", false],
    ["页面.html", false],
    ["无扩展名", false],
  ])("%s", (name, expected) => {
    expect(attachable(name)).toBe(expected);
  });
});
