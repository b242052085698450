import { rankEntries, type PaletteEntry } from "./command-palette";
import { ACTION_LABELS } from "./shortcuts";

const entry = (id: string, label: string): PaletteEntry => ({ id, label, run: () => {} });
const ENTRIES = [entry("back", "后退"), entry("close-tab", "关闭标签页"), entry("next-tab", "下一个标签页"), entry("note-rename", "当前笔记：重命名…")];

describe("the command palette", () => {
  it("lists every entry in its order before anything is typed", () => {
    expect(rankEntries("  ", ENTRIES).map((e) => e.id)).toEqual(["back", "close-tab", "next-tab", "note-rename"]);
  });
  it.each([
    ["标签", ["close-tab", "next-tab"]],
    ["重命名", ["note-rename"]],
    ["关标", ["close-tab"]],
    ["打印", []],
  ])("finds %s", (query, ids) => {
    expect(rankEntries(query, ENTRIES).map((e) => e.id)).toEqual(ids);
  });
  it("names each keyboard action once, with its keys", () => {
    const labels = ACTION_LABELS.map((a) => a.label);
    expect(new Set(labels).size).toBe(labels.length);
    expect(ACTION_LABELS.every((a) => a.keys !== "")).toBe(true);
    expect(ACTION_LABELS.map((a) => a.action)).toEqual(expect.arrayContaining(["close-tab", "next-tab", "back", "forward", "palette"]));
  });
});
