import { describe, expect, it } from "vitest";
import type { DatasetField, DatasetRecord } from "./dataset-api";
import { groupRecords, NO_CHOICE, viewCsv, viewRecords } from "./dataset-view-model";
import { tableFromRows } from "./dataset-import";
import { csvRows } from "../extraction/office-text";

const fields: DatasetField[] = [
  { id: "n", label: "名称", kind: "text", title: true },
  { id: "q", label: "数量", kind: "number" },
  { id: "s", label: "状态", kind: "text" },
  { id: "h", label: "secret", kind: "text", hidden: true },
];
const rec = (id: string, n: string, q: number | null, s: string, h = ""): DatasetRecord => ({
  id,
  rawValues: { n, q, s, h },
  values: { n, q: q === null ? "" : String(q), s, h },
});
const records = [rec("1", "苹果", 10, "进行中"), rec("2", "banana", 2, ""), rec("3", "Cherry", null, "完成", "needle"), rec("4", "apple 2", 100, "进行中")];
const ids = (list: DatasetRecord[]) => list.map((r) => r.id);

describe("dataset view", () => {
  it.each([
    [{ sortField: "q" }, ["2", "1", "4", "3"]],
    [{ sortField: "q", descending: true }, ["4", "1", "2", "3"]],
    [{ sortField: "s" }, ["1", "4", "3", "2"]],
    [{ filter: "AN" }, ["2"]],
    [{ filter: "进行", filterField: "n" }, []],
    [{ filter: "进行", filterField: "s" }, ["1", "4"]],
    [{ filter: "needle" }, []],
  ])("%j shows %j", (choice, expected) => {
    expect(ids(viewRecords(fields, records, { ...NO_CHOICE, ...choice }))).toEqual(expected);
  });

  it("groups in order of appearance with the empty value last", () => {
    const groups = groupRecords(records, fields[2]);
    expect(groups.map((g) => [g.value, ids(g.records)])).toEqual([["进行中", ["1", "4"]], ["完成", ["3"]], ["（空）", ["2"]]]);
  });

  it("writes the shown fields as CSV that reads back to the same cells", () => {
    const tricky = [rec("1", 'say "hi", then\nleave', 3, " padded")];
    const text = viewCsv(fields, tricky);
    expect(text.endsWith("\r\n")).toBe(true);
    expect(csvRows(text)).toEqual([["名称", "数量", "状态"], ['say "hi", then\nleave', "3", " padded"]]);
  });

  it("makes an import table from rows, naming blank and repeated headers", () => {
    const table = tableFromRows("csv", "people", [["name", "", "name"], ["ann", "1"], ["", "", ""], ["bob", "2", "x", "extra"]]);
    expect(table).toEqual({
      sourceId: "csv",
      name: "people",
      columns: [{ header: "name", kind: "text" }, { header: "列 2", kind: "text" }, { header: "name 2", kind: "text" }, { header: "列 4", kind: "text" }],
      rows: [["ann", "1", "", ""], ["bob", "2", "x", "extra"]],
    });
    expect(tableFromRows("csv", "empty", [[""], []])).toBeNull();
  });
});
