import { checkedName, draftOf, notePath, suggestedName } from "./create-model";

describe("a new note written with the agent", () => {
  it.each([
    ["plain text gets a final newline", "# 标题\n\n正文", "# 标题\n\n正文\n"],
    ["one fenced block is unwrapped", "```markdown\n# 标题\n正文\n```", "# 标题\n正文\n"],
    ["a fence inside the text stays", "前言\n```js\nx()\n```\n后记", "前言\n```js\nx()\n```\n后记\n"],
    ["an empty answer stays empty", "  \n", ""],
  ])("%s", (_name, answer, draft) => {
    expect(draftOf(answer)).toBe(draft);
  });

  it.each([
    ["# 潮汐观察\n\n正文\n", "写点什么", "潮汐观察.md"],
    ["没有标题的正文\n", "关于灯塔的/笔记", "关于灯塔的 笔记.md"],
    ["## a:b*c?\n", "", "a b c.md"],
    ["", "", "新笔记.md"],
    ["# ...隐藏\n", "", "隐藏.md"],
  ])("names %j after its heading or the request", (draft, request, name) => {
    expect(suggestedName(draft, request)).toBe(name);
  });

  it.each([
    ["灯塔", "灯塔.md"],
    [" 灯塔.md ", "灯塔.md"],
    ["notes.txt", "notes.txt"],
    ["", null],
    ["a/b", null],
    ["..", null],
    [".hidden", null],
    ["a\\b", null],
  ])("checks the typed name %j", (typed, name) => {
    expect(checkedName(typed)).toBe(name);
  });

  it("puts the note beside the open one", () => {
    expect(notePath("日记/2026/简报.md", "新.md")).toBe("日记/2026/新.md");
    expect(notePath("简报.md", "新.md")).toBe("新.md");
    expect(notePath(null, "新.md")).toBe("新.md");
  });
});
