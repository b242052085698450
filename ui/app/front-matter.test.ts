import { frontMatterOf, frontMatterRows } from "./front-matter";

describe("front matter", () => {
  it.each([
    ["plain key: value lines", "---\ntype: journal\nstatus: active\n---\n# 标题\n", ["type: journal", "status: active"], "# 标题\n"],
    ["CRLF line ends and a dotted close", "---\r\ntitle: a\r\n...\r\nbody", ["title: a"], "body"],
    ["an empty block", "---\n---\ntext", [], "text"],
    ["closed at the end of the text", "---\na: 1\n---", ["a: 1"], ""],
  ])("%s", (_name, text, lines, body) => {
    const fm = frontMatterOf(text);
    expect(fm?.lines).toEqual(lines);
    expect(text.slice(fm!.length)).toBe(body);
  });
  it.each([
    ["a rule that is not on the first line", "\n---\na: 1\n---\n"],
    ["no closing fence", "---\na: 1\nmore"],
    ["a longer first rule", "----\na: 1\n---\n"],
    ["a heading", "# a\n---\n"],
  ])("not front matter: %s", (_name, text) => {
    expect(frontMatterOf(text)).toBeNull();
  });
  it("shows lists, quotes and empty values as rows", () => {
    expect(frontMatterRows(["description: '一行'", "redirect_from:", "  - a/", "  - b/", "draft: true", "tags: [x, y]"])).toEqual([
      { key: "description", value: "一行" },
      { key: "redirect_from", value: "a/, b/" },
      { key: "draft", value: "true" },
      { key: "tags", value: "[x, y]" },
    ]);
  });
});

describe("front matter in the editor and the preview", async () => {
  const { markdownLanguage, renderMarkdown } = await import("./editor");
  const nodes = (text: string) => {
    const names: string[] = [];
    markdownLanguage.parser.parse(text).iterate({ enter: (n) => void names.push(n.name) });
    return names;
  };
  const note = "---\ntype: journal\nstatus: active\n---\n正文\n";
  it("the editor reads the block as front matter, not a setext heading", () => {
    expect(nodes(note)).toContain("FrontMatter");
    expect(nodes(note)).not.toContain("SetextHeading2");
    expect(nodes(note)).toContain("Paragraph");
    expect(nodes("---\ntype: journal\n正文")).not.toContain("FrontMatter");
  });
  it("the preview shows the properties as a table and no heading", () => {
    const html = renderMarkdown(note);
    expect(html).not.toMatch(/<h\d/);
    expect(html).toContain("<th>status</th><td>active</td>");
    expect(html).toContain("<p>正文</p>");
    expect(renderMarkdown("---\ntitle: <b>x</b>\n---\n")).toContain("&lt;b&gt;x&lt;/b&gt;");
  });
});
