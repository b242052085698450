import { describe, expect, it } from "vitest";
import type { DatasetRecord, Snapshot } from "./dataset-api";
import { applyDelta, SnapshotLines } from "./snapshot-lines";

const rec = (id: string, text: string): DatasetRecord => ({ id, rawValues: { f: text }, values: { f: text } });

// The native writer's layout: a line break before each object key, each
// record and each closing bracket of recordsByObject.
function lined(s: Snapshot): string {
  const { recordsByObject, revision, viewsByObject, ...head } = s;
  const objects = Object.keys(recordsByObject).sort()
    .map((k, i) => `\n${i ? "," : ""}${JSON.stringify(k)}:[` + recordsByObject[k]!.map((r, j) => `\n${j ? "," : ""}${JSON.stringify(r)}`).join("") + "\n]")
    .join("");
  return `${JSON.stringify(head).slice(0, -1)},"recordsByObject":{${objects}\n},"revision":${revision},"viewsByObject":${JSON.stringify(viewsByObject)}}`;
}

const snapshot = (records: Record<string, DatasetRecord[]>, revision = 1): Snapshot => ({
  groups: [{ id: "g", name: "分组" }],
  objects: Object.keys(records).map((id) => ({ id, name: id, groupId: "g" })),
  fieldsByObject: { a: [{ id: "f", label: "名称", kind: "text" }] },
  recordsByObject: records,
  viewsByObject: { a: { mode: "table", columns: { f: 120 } } },
  revision,
});

const many = (n: number, tag = "") => Array.from({ length: n }, (_, i) => rec(`r${i}`, `第${i}行${tag}`));

describe("snapshot lines", () => {
  it("reads each answer as JSON.parse would, keeping the records that did not change", () => {
    const reader = new SnapshotLines();
    let last: Snapshot | null = null;
    const base = many(100);
    const steps: { name: string; records: Record<string, DatasetRecord[]>; kept: number }[] = [
      { name: "first", records: { a: base, b: [rec("x", "甲")] }, kept: 0 },
      { name: "one edit", records: { a: base.map((r, i) => (i === 40 ? rec(r.id, "改过 \"引号\"\n换行") : r)), b: [rec("x", "甲")] }, kept: 100 },
      { name: "a record added", records: { a: [...base, rec("new", "新")], b: [rec("x", "甲")] }, kept: 100 },
      { name: "one removed and two swapped", records: { a: [base[1]!, base[0]!, ...base.slice(3)], b: [rec("x", "甲")] }, kept: 100 },
      { name: "an object gone, another new", records: { a: base.slice(0, 50), c: [rec("y", "乙")] }, kept: 49 },
      { name: "most changed", records: { a: many(50, "!"), c: [rec("y", "乙")] }, kept: 1 },
      { name: "nothing left", records: {}, kept: 0 },
    ];
    for (const [n, step] of steps.entries()) {
      const text = lined(snapshot(step.records, n));
      const before: Snapshot | null = last;
      const built: Snapshot = applyDelta(before, reader.read(text));
      expect(built, step.name).toEqual(JSON.parse(text.replace(/\n/g, "")));
      const old = new Set(Object.values(before?.recordsByObject ?? {}).flat());
      const kept = Object.values(built.recordsByObject).flat().filter((r) => old.has(r)).length;
      expect(kept, step.name).toBe(step.kept);
      last = built;
    }
  });

  it("parses text of another shape whole and starts its comparison afresh", () => {
    const reader = new SnapshotLines();
    const first = snapshot({ a: many(10) });
    const built = applyDelta(null, reader.read(lined(first)));
    const compact = JSON.stringify(snapshot({ a: many(10) }, 2));
    const whole = reader.read(compact);
    expect("full" in whole).toBe(true);
    expect(applyDelta(built, whole)).toEqual(JSON.parse(compact));
    // After it, the records are new objects again: nothing stale is reused.
    const again = reader.read(lined(snapshot({ a: many(10) }, 3)));
    expect("records" in again && "all" in again.records.a!).toBe(true);
  });

  it("refuses a change against a snapshot it does not follow", () => {
    const reader = new SnapshotLines();
    reader.read(lined(snapshot({ a: many(10) })));
    const delta = reader.read(lined(snapshot({ a: many(10).map((r, i) => (i ? r : rec(r.id, "改"))) })));
    expect(() => applyDelta(null, delta)).toThrow();
    expect(() => applyDelta(snapshot({ a: many(3) }), delta)).toThrow();
  });
});
