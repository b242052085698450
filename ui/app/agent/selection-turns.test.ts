import { selectionRefusal, selectionSnapshot, shortText, targetLanguage } from "./selection-turns";

describe("a selection translated or explained", () => {
  it.each([
    ["translate", "潮汐在黎明时分打开", "English"],
    ["translate", "The tide opens at dawn", "简体中文"],
    ["translate", "用 API 读取 token", "English"],
    ["translate", "1234 — ++", "简体中文"],
    ["explain", "The tide opens at dawn", "简体中文"],
  ] as const)("%s of %j answers in %s", (kind, text, language) => {
    expect(targetLanguage(kind, text)).toBe(language);
  });

  it("names its source in short texts the desktop lets through, never halving a character", () => {
    const long = "潮".repeat(100);
    const cut = shortText(long, "x");
    expect(new TextEncoder().encode(cut).length).toBe(255);
    expect(cut).toBe("潮".repeat(85));
    expect(shortText("", "unsaved")).toBe("unsaved");
    expect(selectionSnapshot({ text: "t", sourceRef: "", sourceVersion: "sha256:ab", label: "x" }))
      .toEqual({ kind: "selectionReference", text: "t", sourceRef: "selection", sourceVersion: "sha256:ab" });
  });

  it("refuses an empty or too long selection with a next step", () => {
    expect(selectionRefusal("  \n")).toContain("请先选中");
    expect(selectionRefusal("a".repeat(100_001))).toContain("请选短一些");
    expect(selectionRefusal("a".repeat(100_000))).toBeNull();
  });
});
