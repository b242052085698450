import { describe, expect, it } from "vitest";
import { keysInUse, matches, matchingIds } from "./property-filter-model";

const records = [
  { stableId: "a", values: { tags: ["读书", "历史"], status: "active", rating: 4 } },
  { stableId: "b", values: { tags: ["工作"], status: "", type: "journal" } },
  { stableId: "c", values: { status: "Active", nested: { x: 1 } } },
];

describe("property filter", () => {
  it.each([
    [{ key: "tags", value: "" }, ["a", "b"]],
    [{ key: "tags", value: "历史" }, ["a"]],
    [{ key: "status", value: "" }, ["a", "c"]],
    [{ key: "status", value: "ACT" }, ["a", "c"]],
    [{ key: "rating", value: "4" }, ["a"]],
    [{ key: "missing", value: "" }, []],
  ])("%j keeps %j", (condition, ids) => {
    expect([...matchingIds(records, condition)]).toEqual(ids);
  });

  it("does not match an empty value even when asked for nothing", () => {
    expect(matches({ stableId: "x", values: { tags: [] } }, { key: "tags", value: "" })).toBe(false);
  });

  it("lists the keys in use, the most used first", () => {
    expect(keysInUse(records)).toEqual(["status", "tags", "nested", "rating", "type"]);
  });
});
