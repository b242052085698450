import { mentionItems, mentionKind } from "./mention-model";

const files = [
  { relPath: "读书/论文笔记.md", name: "论文笔记.md", stableId: "n1" },
  { relPath: "资料/论文 一.pdf", name: "论文 一.pdf", stableId: "f1" },
  { relPath: "周报.md", name: "周报.md", stableId: "n2" },
  { relPath: "随手记/2026-12-01 080000.md", name: "2026-12-01 080000.md", stableId: "c1" },
  { relPath: "随手记/2026-12-17 093000.md", name: "2026-12-17 093000.md", stableId: "c2" },
];
const texts = new Map([
  ["c1", "> 旧的摘录\n> 第二行\n\n——摘自《论文》"],
  ["c2", "把周报改成提纲"],
]);

describe("what @ offers the agent", () => {
  it.each([
    ["读书/a.md", "note"],
    ["a.txt", "note"],
    ["资料/a.pdf", "file"],
    ["随手记/2026-12-17 093000.md", "capture"],
    ["随手记/图.png", "file"],
    ["别处/随手记/x.md", "note"],
  ])("%s is a %s", (path, kind) => expect(mentionKind(path)).toBe(kind));

  it("lists the newest records by their text before anything is typed, then names", () => {
    expect(mentionItems("", files, texts).map((i) => [i.kind, i.label])).toEqual([
      ["capture", "把周报改成提纲"],
      ["capture", "旧的摘录"],
      ["note", "周报.md"],
      ["file", "论文 一.pdf"],
      ["note", "论文笔记.md"],
    ]);
    expect(mentionItems("", files, texts, 2)).toHaveLength(2);
  });

  it.each([
    ["周报", ["c2", "n2"]],
    ["论文", ["c1", "n1", "f1"]],
    ["摘录", ["c1"]],
    ["没有这个", []],
  ])("typed %j finds %j", (query, ids) => {
    expect(mentionItems(query, files, texts).map((i) => i.stableId)).toEqual(ids);
  });

  it("names a record it could not read by its file", () => {
    expect(mentionItems("", files.slice(3), new Map())[0]!.label).toBe("2026-12-17 093000.md");
  });
});
