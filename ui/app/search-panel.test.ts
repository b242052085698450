import { jumpOf, summaryOf } from "./search-panel";

describe("search and trash lists", () => {
  it("jumps to content hits only and sums up the response", () => {
    const hl = { target: "snippet" as const, start: 2, end: 5 };
    expect(jumpOf({ matchKind: "content", snippet: "", line: 3, column: 4, highlight: hl })).toEqual({ line: 3, column: 4, length: 3 });
    expect(jumpOf({ matchKind: "file-name", snippet: "", line: null, column: null, highlight: hl })).toBeUndefined();
    expect(summaryOf({ documents: [], matchedDocuments: 0 })).toBe("没有找到结果");
    expect(summaryOf({ documents: [1], matchedDocuments: 987 })).toBe("987 篇笔记");
  });
});
