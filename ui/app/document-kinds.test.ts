import { describe, expect, it } from "vitest";
import { extensionOf, opensInReaderFromVault, viewerKind } from "./document-kinds";

describe("which viewer shows a file", () => {
  it.each([
    ["报告.PDF", "pdf", true],
    ["资料/合同.docx", "docx", true],
    ["表.xlsx", "workbook", true],
    ["旧表.xls", "workbook", true],
    ["page.HTM", "html", true],
    ["笔记.md", "text", false],
    ["clip.mp4", "media", false],
    ["photo.jpeg", "image", false],
    ["a.zip", "archive", false],
    ["Makefile", null, false],
    [".pdf", null, false],
  ])("%s", (name, kind, fromVault) => {
    expect(viewerKind(name)).toBe(kind);
    expect(opensInReaderFromVault(name)).toBe(fromVault);
  });

  it("reads the extension of the last segment only", () => {
    expect(extensionOf("a.b/c")).toBe("");
    expect(extensionOf("/home/x/v1.2/notes.tar.gz")).toBe("gz");
  });
});
