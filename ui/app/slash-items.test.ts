import { describe, expect, it } from "vitest";
import { slashOptions, slashQuery, TABLE_SKELETON } from "./slash-items";
import { mediaMarkdown } from "../knowledge/media";

describe("/ at a line's start", () => {
  it("opens only at the start of a line, after indentation", () => {
    const cases: [string, { at: number; query: string } | null][] = [
      ["/", { at: 0, query: "" }],
      ["  /ta", { at: 2, query: "ta" }],
      ["a/b", null],
      ["/ 空格之后", null],
      ["文字 /", null],
    ];
    for (const [before, want] of cases) expect(slashQuery(before), before).toEqual(want);
  });
  it("offers what the typed word begins, in Chinese, English or pinyin", () => {
    expect(slashOptions("").map((o) => o.kind)).toEqual(["table", "image", "video", "audio"]);
    expect(slashOptions("ta").map((o) => o.kind)).toEqual(["table"]);
    expect(slashOptions("视").map((o) => o.kind)).toEqual(["video"]);
    expect(slashOptions("AU").map((o) => o.kind)).toEqual(["audio"]);
    expect(slashOptions("x")).toEqual([]);
  });
  it("writes a table of a header, its rule and one row, three columns each", () => {
    const rows = TABLE_SKELETON.trimEnd().split("\n");
    expect(rows).toHaveLength(3);
    for (const row of rows) expect(row.split("|").length - 2).toBe(3);
    expect(rows[1]).toMatch(/^\| --- \| --- \| --- \|$/);
  });
  it("links a picked media file with its path escaped", () => {
    expect(mediaMarkdown("片[头]", "attachments/笔记 一-ab/clip (1).mp4")).toBe("[片头](attachments/%E7%AC%94%E8%AE%B0%20%E4%B8%80-ab/clip%20(1).mp4)");
  });
});
