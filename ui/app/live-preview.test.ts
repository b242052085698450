import { ensureSyntaxTree } from "@codemirror/language";
import { EditorSelection, EditorState } from "@codemirror/state";
import { markdownLanguage } from "./editor";
import { hiddenMarks } from "./live-preview";

// The text as it reads with the hidden marks taken out.
function shown(doc: string, cursor: number | [number, number]): string {
  const selection = typeof cursor === "number" ? EditorSelection.cursor(cursor) : EditorSelection.range(cursor[0], cursor[1]);
  const state = EditorState.create({ doc, selection, extensions: [markdownLanguage] });
  // The whole text parsed before the marks are read (the bound only guards against a hang).
  const tree = ensureSyntaxTree(state, state.doc.length, 60000);
  expect(tree).not.toBeNull();
  let out = "";
  let at = 0;
  for (const r of hiddenMarks(state, 0, doc.length, tree!)) {
    expect(r.from).toBeGreaterThanOrEqual(at);
    out += doc.slice(at, r.from);
    at = r.to;
  }
  return out + doc.slice(at);
}

const NOTE = "# 标题\n\n这是**加粗**、*斜体*、~~删除~~和 `代码`，见[附表](https://example.com/t \"说明\")。\n\n## 小节 ##\n";

describe("live preview hides Markdown marks away from the cursor", () => {
  it("hides every mark when the cursor is on a blank line", () => {
    expect(shown(NOTE, NOTE.indexOf("\n\n") + 1)).toBe("标题\n\n这是加粗、斜体、删除和 代码，见附表。\n\n小节\n");
  });
  it.each([
    ["the heading", 2, "# 标题\n\n这是加粗、斜体、删除和 代码，见附表。\n\n小节\n"],
    ["the paragraph", NOTE.indexOf("加粗"), "标题\n\n这是**加粗**、*斜体*、~~删除~~和 `代码`，见[附表](https://example.com/t \"说明\")。\n\n小节\n"],
  ])("keeps the marks of the line holding the cursor: %s", (_name, cursor, want) => {
    expect(shown(NOTE, cursor)).toBe(want);
  });
  it("keeps the marks of every line a selection spans", () => {
    expect(shown(NOTE, [1, NOTE.indexOf("代码")])).toBe("# 标题\n\n这是**加粗**、*斜体*、~~删除~~和 `代码`，见[附表](https://example.com/t \"说明\")。\n\n小节\n");
  });
  it.each([
    ["a code block", "```\n# 不是标题 **x**\n```\n\n正文\n"],
    ["front matter", "---\ntitle: 笔记\n---\n\n正文\n"],
    ["an image", "![图](a.png)\n\n正文\n"],
    ["a list and a quote", "- 甲\n> 乙\n\n正文\n"],
    ["a bare link", "<https://example.com>\n\n正文\n"],
    ["a wiki link and a reference", "见 [[链接目标]] 和 [参考] 与 [[目标|别名]]\n\n正文\n"],
  ])("leaves %s as written", (_name, doc) => {
    expect(shown(doc, doc.length)).toBe(doc);
  });
});
