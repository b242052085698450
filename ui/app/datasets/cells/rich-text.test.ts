import { docToHtml, htmlToDoc, richLimitProblem, richPlainText, type DomLike, type RichNode } from "./rich-text";

// A small element tree in place of a page's DOM.
const el = (nodeName: string, children: DomLike[] = [], attrs: Record<string, string> = {}): DomLike => ({
  nodeType: 1,
  nodeName,
  textContent: null,
  childNodes: children,
  getAttribute: (name) => attrs[name] ?? null,
});
const text = (t: string): DomLike => ({ nodeType: 3, nodeName: "#text", textContent: t, childNodes: [] });

describe("the rich-text editor's document", () => {
  it("reads paragraphs, headings, lists, rules and marked runs as the engine's nodes", () => {
    const root = el("DIV", [
      el("H2", [text("标题")]),
      el("P", [text("普通 "), el("B", [text("粗"), el("I", [text("斜")])]), el("A", [text("链接")], { href: "https://example.com/a" })]),
      el("UL", [el("LI", [text("一")]), el("LI", [text("二")]), el("OL", [el("LI", [text("深")])])]),
      el("HR"),
      el("OL", [el("LI", [el("P", [text("三")])])], { start: "3" }),
      text("尾"),
      el("BR"),
    ]);
    expect(htmlToDoc(root)).toEqual({
      type: "doc",
      content: [
        { type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "标题" }] },
        {
          type: "paragraph",
          content: [
            { type: "text", text: "普通 " },
            { type: "text", text: "粗", marks: [{ type: "bold" }] },
            { type: "text", text: "斜", marks: [{ type: "bold" }, { type: "italic" }] },
            { type: "text", text: "链接", marks: [{ type: "link", attrs: { href: "https://example.com/a" } }] },
          ],
        },
        {
          type: "bulletList",
          content: [
            { type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "一" }] }] },
            { type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "二" }] }, { type: "orderedList", content: [{ type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "深" }] }] }] }] },
          ],
        },
        { type: "horizontalRule" },
        { type: "orderedList", attrs: { start: 3 }, content: [{ type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "三" }] }] }] },
        { type: "paragraph", content: [{ type: "text", text: "尾" }] },
      ],
    });
  });

  it("drops links the engine refuses and gives null for an editor holding nothing", () => {
    const doc = htmlToDoc(el("DIV", [el("P", [el("A", [text("x")], { href: "javascript:alert(1)" }), el("A", [text("y")], { href: "https://a b" })])]));
    expect(doc).toEqual({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "xy" }] }] });
    expect(htmlToDoc(el("DIV", [el("P", [el("BR")])]))).toBeNull();
    expect(htmlToDoc(el("DIV", [el("HR")]))).toEqual({ type: "doc", content: [{ type: "horizontalRule" }] });
  });

  it("writes a stored document as HTML and back to the same document", () => {
    const doc = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "a<b", marks: [{ type: "code" }] }, { type: "hardBreak" }, { type: "text", text: "c" }] }] };
    expect(docToHtml(doc)).toBe("<p><code>a&lt;b</code><br>c</p>");
    expect(docToHtml(null)).toBe("<p><br></p>");
    expect(richPlainText({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "a" }] }, { type: "bulletList", content: [{ type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "b" }] }] }, { type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "c" }] }] }] }] })).toBe("a\nbc");
  });

  it("names the limit a document breaks: nodes, depth, size", () => {
    const many = { type: "doc", content: Array.from({ length: 2500 }, () => ({ type: "paragraph", content: [{ type: "text", text: "x" }] })) };
    expect(richLimitProblem(many)).toMatch(/5000/);
    many.content.pop();
    expect(richLimitProblem(many)).toBeNull();
    let deep: RichNode = { type: "paragraph" };
    for (let i = 0; i < 8; i++) deep = { type: "bulletList", content: [{ type: "listItem", content: [deep] }] };
    expect(richLimitProblem({ type: "doc", content: [deep] })).toMatch(/16/);
    expect(richLimitProblem({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "字".repeat(400000) }] }] })).toMatch(/1 MB/);
  });
});
