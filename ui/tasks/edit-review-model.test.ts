import { applyHunks, diffHunks } from "./edit-review-model";

const all = (n: number) => new Set(Array.from({ length: n }, (_, i) => i));

describe("the changes an edit proposes", () => {
  it.each([
    ["nothing changed", "a\nb\n", "a\nb\n", 0],
    ["one line reworded", "# 标题\n\n旧的一句。\n尾\n", "# 标题\n\n新的一句。\n尾\n", 1],
    ["two places apart", "a\nb\nc\nd\ne\n", "a\nB\nc\nd\nE\n", 2],
    ["lines added at the end", "a\n", "a\nb\nc\n", 1],
    ["everything removed", "a\nb\n", "", 1],
    ["a final newline added", "a\nb", "a\nb\n", 1],
    ["from empty", "", "新的内容\n", 1],
    ["lines moved", "1\n2\n3\n4\n", "3\n4\n1\n2\n", 2],
  ])("%s", (_name, before, after, count) => {
    const hunks = diffHunks(before, after);
    expect(hunks).toHaveLength(count);
    // Taking every hunk gives the result, taking none the original.
    expect(applyHunks(before, hunks, all(hunks.length))).toBe(after);
    expect(applyHunks(before, hunks, new Set())).toBe(before);
  });

  it("applies only the hunks the person accepted", () => {
    const before = "一\n二\n三\n四\n五\n";
    const after = "一\n贰\n三\n四\n伍\n";
    const hunks = diffHunks(before, after);
    expect(hunks.map((h) => [h.start, h.removed, h.added])).toEqual([[1, ["二"], ["贰"]], [4, ["五"], ["伍"]]]);
    expect(applyHunks(before, hunks, new Set([1]))).toBe("一\n二\n三\n四\n伍\n");
    expect(applyHunks(before, hunks, new Set([0]))).toBe("一\n贰\n三\n四\n五\n");
  });

  it("keeps line endings and a missing final newline", () => {
    const hunks = diffHunks("a\r\nb\r\nc", "a\r\nB\r\nc");
    expect(applyHunks("a\r\nb\r\nc", hunks, all(hunks.length))).toBe("a\r\nB\r\nc");
  });

  it("treats a text too large to compare as one change", () => {
    const before = Array.from({ length: 2500 }, (_, i) => `a${i}\n`).join("");
    const after = Array.from({ length: 2500 }, (_, i) => `b${i}\n`).join("");
    const hunks = diffHunks(before, after);
    expect(hunks).toHaveLength(1);
    expect(applyHunks(before, hunks, all(1))).toBe(after);
  });
});
