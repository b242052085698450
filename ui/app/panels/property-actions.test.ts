import { arranged, exported, hide, importAction, move, newField, togglePin, unhide } from "./property-actions";
import type { FieldDefinition, Presentation } from "../wire/notes";

const tags: FieldDefinition = { id: "tags", key: "tags", label: "标签", kind: "list", layer: "template", readOnly: false, multi: true, options: [], disabled: false };
const size: FieldDefinition = { id: "byte_size", key: "byte_size", label: "文件大小", kind: "number", layer: "system", readOnly: true, multi: false, options: [], disabled: false };
const rating: FieldDefinition = { id: "rating", key: "rating", label: "评分", kind: "number", layer: "custom", readOnly: false, multi: false, options: [], disabled: false };
const none: Presentation = { hidden: [], shown: [], pinned: [], order: [], summaryHidden: false };

describe("a new field as typed", () => {
  it.each([
    [{ key: "2nd", label: "第二", kind: "text", options: "" }, "英文字母开头"],
    [{ key: "a.b", label: "甲", kind: "text", options: "" }, "英文字母开头"],
    [{ key: "ostrel_x", label: "甲", kind: "text", options: "" }, "保留"],
    [{ key: "capture_id", label: "甲", kind: "text", options: "" }, "保留"],
    [{ key: "mood", label: "   ", kind: "text", options: "" }, "名称"],
    [{ key: "mood", label: "甲".repeat(41), kind: "text", options: "" }, "太长"],
    [{ key: "tags", label: "新标签", kind: "text", options: "" }, "已有键"],
    [{ key: "labels", label: "标签", kind: "text", options: "" }, "已有名"],
    [{ key: "mood", label: "心情", kind: "select", options: "" }, "至少一个选项"],
    [{ key: "mood", label: "心情", kind: "select", options: "好,好" }, "重复"],
    [{ key: "mood", label: "心情", kind: "object", options: "" }, "类型"],
  ])("refuses %j with a sentence", (input, words) => {
    const made = newField(input, [tags, size]);
    expect(typeof made).toBe("string");
    expect(made as string).toContain(words);
  });
  it("makes a custom definition the core accepts", () => {
    expect(newField({ key: " mood ", label: "心情", kind: "multiselect", options: "好，坏\n平" }, [tags])).toEqual({
      id: "mood", key: "mood", label: "心情", kind: "multiselect", layer: "custom", readOnly: false, multi: true, options: ["好", "坏", "平"], disabled: false,
    });
  });
});

describe("presentation", () => {
  it("hides a key and shows it again, dropping its pin", () => {
    const hidden = hide({ ...none, pinned: ["tags"], shown: ["tags"] }, "tags");
    expect(hidden).toEqual({ action: "present", hidden: ["tags"], shown: [], pinned: [], order: [], summaryHidden: false });
    expect(unhide({ ...none, hidden: ["tags", "rating"] }, "tags")).toMatchObject({ hidden: ["rating"], shown: ["tags"] });
  });
  it("keeps two pins, letting go of the oldest", () => {
    expect(togglePin({ ...none, pinned: ["a", "b"] }, "c")).toMatchObject({ pinned: ["b", "c"] });
    expect(togglePin({ ...none, pinned: ["a", "b"] }, "a")).toMatchObject({ pinned: ["b"] });
  });
  it("moves a key one place and not past either end", () => {
    expect(move(none, ["a", "b", "c"], "c", -1)).toMatchObject({ order: ["a", "c", "b"] });
    expect(move(none, ["a", "b", "c"], "a", -1)).toBeNull();
    expect(move(none, ["a", "b", "c"], "c", 1)).toBeNull();
  });
  it("draws pinned keys first, then the stored order, then the rest as listed", () => {
    expect(arranged(["type", "tags", "rating", "status"], { pinned: ["status"], order: ["rating", "type"] })).toEqual(["status", "rating", "type", "tags"]);
  });
});

describe("property packages", () => {
  it("exports what an import takes back", () => {
    const pkg = exported({ tags: ["a"], rating: 4, byte_size: 9, 心情: "好" }, [tags, size, rating]);
    expect(pkg).toEqual({ fields: [rating], values: { rating: 4, tags: ["a"] }, unknownFrontmatter: { 心情: "好" } });
    expect(importAction(JSON.stringify(pkg))).toEqual({ action: "import", ...pkg });
  });
  it.each([
    ["not json", "不是有效的 JSON"],
    ["[]", "fields"],
    ['{"fields":[{"key":"x"}],"values":{}}', "缺少"],
    ['{"fields":[],"values":{},"unknownFrontmatter":[]}', "必须是对象"],
    [JSON.stringify({ fields: [], values: Object.fromEntries(Array.from({ length: 601 }, (_, i) => [`k${i}`, 1])) }), "拆成几次"],
  ])("refuses %s with a sentence", (text, words) => {
    expect(importAction(text)).toEqual(expect.stringContaining(words));
  });
});
