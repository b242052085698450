import { crumbsOf, SAVE_LABELS } from "./editor-pane";

describe("editor header", () => {
  it("names the note without its extension and keeps folders", () => {
    expect(crumbsOf("资料/2024/周报.md")).toEqual(["资料", "2024", "周报"]);
    expect(crumbsOf("data.csv")).toEqual(["data.csv"]);
    expect(SAVE_LABELS.conflict).toBe("有冲突");
  });
});
