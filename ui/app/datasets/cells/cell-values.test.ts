import type { DatasetRecord, Snapshot } from "../dataset-api";
import { directoryObject, directoryValue, duplicateValues, editText, editorKind, linkCandidates, structuredParts, structuredTexts, structuredValue, uploadProblem, valueFromText, MIB, type CellField } from "./cell-values";

const field = (kind: string, extra: Partial<CellField> = {}): CellField => ({ id: kind, label: kind, kind, ...extra });
const rec = (id: string, rawValues: Record<string, unknown>, values: Record<string, string> = {}): DatasetRecord => ({ id, rawValues, values });

describe("a cell's editor and the value it sends", () => {
  it("picks the editor by kind; system and read-only columns are not edited", () => {
    expect(["text", "number", "rating", "percent", "date", "boolean", "select", "status", "color", "multi-select", "rich-text", "file", "image", "auto-number"].map((k) => editorKind(field(k)))).toEqual(
      ["text", "number", "number", "percent", "date", "toggle", "choice", "choice", "choice", "multi", "rich", "attachments", "attachments", "readonly"]);
    expect(editorKind(field("text", { readOnly: true }))).toBe("readonly");
    expect(editorKind(field("text", { properties: { controlStyle: "tag-input" } }))).toBe("tags");
    expect(editorKind(field("relation"))).toBe("readonly");
  });

  it("sends typed text as the engine reads it", () => {
    expect(valueFromText(field("number"), " ")).toBeNull();
    expect(valueFromText(field("number"), "12.5")).toBe("12.5");
    expect(valueFromText(field("text"), "")).toBe("");
    expect(valueFromText(field("percent"), "50%")).toBe(0.5);
    expect(valueFromText(field("percent"), "abc")).toBe("abc");
    expect(valueFromText(field("text", { properties: { controlStyle: "tag-input" } }), "a, b，c,")).toEqual(["a", "b", "c"]);
    expect(editText(field("percent"), rec("r", { percent: 0.125 }))).toBe("12.5");
  });
});

describe("a relation cell's candidates", () => {
  const tasks = "tasks";
  const projects = "projects";
  const snapshot = (taskLinks: unknown, projectLinks: Record<string, unknown>): Snapshot => ({
    groups: [],
    objects: [],
    revision: 3,
    viewsByObject: {},
    fieldsByObject: {
      [projects]: [{ id: "ptitle", label: "名称", kind: "text", title: true }, { id: "ptasks", label: "任务", kind: "relation" }],
    },
    recordsByObject: {
      [tasks]: [rec("t1", { proj: taskLinks })],
      [projects]: ["p1", "p2"].map((p) => rec(p, { ptasks: projectLinks[p] ?? [] }, { ptitle: `项目${p}` })),
    },
  });
  const rel = (multiple: boolean, inverseMultiple: boolean) => field("relation", { id: "proj", relation: { id: "r", targetObjectId: projects, inverseFieldId: "ptasks", inverseLabel: "任务", multiple, inverseMultiple } });

  it("a one-link side refuses a second link until the first is removed", () => {
    const s = snapshot({ objectId: projects, recordId: "p1" }, {});
    const c = linkCandidates(s, rel(false, true), s.recordsByObject[tasks]![0]!);
    expect(c.map((x) => [x.title, x.linked, !!x.blocked])).toEqual([["项目p1", true, false], ["项目p2", false, true]]);
    const many = linkCandidates(s, rel(true, true), s.recordsByObject[tasks]![0]!);
    expect(many.map((x) => !!x.blocked)).toEqual([false, false]);
  });

  it("a target whose own side takes one link is refused while it links elsewhere", () => {
    const s = snapshot([], { p2: { objectId: tasks, recordId: "t9" } });
    const c = linkCandidates(s, rel(true, false), s.recordsByObject[tasks]![0]!);
    expect(c.map((x) => x.blocked === null)).toEqual([true, false]);
  });
});

describe("attachments picked for a cell", () => {
  const file = (name: string, size: number, type = "application/octet-stream") => ({ name, size, type });
  it("are held to the column's count, size and type rules and the dataset's 64 MB", () => {
    const f = field("file", { properties: { maxCount: 2, maxSize: 1 } });
    expect(uploadProblem(f, [], [file("a.txt", MIB)], 0)).toBeNull();
    expect(uploadProblem(f, [], [file("a.txt", MIB + 1)], 0)).toMatch(/最大 1\.0 MB/);
    expect(uploadProblem(f, [{ id: "x", name: "x", mime: "", size: 1 }], [file("a", 1), file("b", 1)], 0)).toMatch(/最多放 2 个/);
    expect(uploadProblem(f, [], [file("empty", 0)], 0)).toMatch(/空文件/);
    expect(uploadProblem(field("image"), [], [file("a.pdf", 10, "application/pdf")], 0)).toMatch(/只收图片/);
    expect(uploadProblem(field("image"), [], [file("a.png", 10, "image/png")], 0)).toBeNull();
    expect(uploadProblem(field("file", { properties: { fileTypes: "documents" } }), [], [file("A.PDF", 10)], 0)).toBeNull();
    expect(uploadProblem(field("file", { properties: { fileTypes: "documents" } }), [], [file("a.png", 10)], 0)).toMatch(/文档/);
    expect(uploadProblem(field("file"), [], [file("a", 10)], 64 * MIB - 9)).toMatch(/64 MB/);
    expect(uploadProblem(field("file"), [], [file("a", 9)], 64 * MIB - 9)).toBeNull();
  });
});

describe("a duplicated record", () => {
  it("copies what was entered, not system values or links", () => {
    const fields = [field("text"), field("auto-number"), field("relation"), field("note", { readOnly: true }), field("file")];
    const r = rec("r", { text: "a", "auto-number": "N-1", relation: [], note: "x", file: [{ id: "f", name: "n", mime: "m", size: 1 }] });
    expect(duplicateValues(fields, r)).toEqual({ text: "a", file: [{ id: "f", name: "n", mime: "m", size: 1 }] });
  });
});

describe("structured and directory values", () => {
  it("edits date ranges, addresses and locations in a panel, members and departments in a picker", () => {
    expect(["date-range", "address", "location", "member", "department"].map((k) => editorKind(field(k)))).toEqual(["structured", "structured", "structured", "directory", "directory"]);
    expect(editorKind(field("member", { readOnly: true }))).toBe("readonly");
  });

  it("shapes the parts as the engine stores them, and says early what it would refuse", () => {
    const cases: [string, Record<string, string>, unknown][] = [
      ["date-range", { start: "2024-01-02", end: "" }, { value: { start: "2024-01-02", end: null } }],
      ["date-range", { start: " 2024-01-02 ", end: "2024-03-01" }, { value: { start: "2024-01-02", end: "2024-03-01" } }],
      ["date-range", { start: "2024-05-01", end: "2024-03-01" }, { problem: expect.stringContaining("开始不能晚于结束") }],
      ["date-range", { start: " ", end: "" }, { value: null }],
      ["address", { country: "中国", city: " 杭州 " }, { value: { country: "中国", province: "", city: "杭州", detail: "" } }],
      ["address", {}, { value: null }],
      ["location", { label: "西湖", latitude: "30.25", longitude: "120.15" }, { value: { label: "西湖", latitude: 30.25, longitude: 120.15 } }],
      ["location", { label: "某处" }, { value: { label: "某处", latitude: null, longitude: null } }],
      ["location", { label: "", latitude: "30" }, { problem: expect.stringContaining("一起填写") }],
      ["location", { latitude: "91", longitude: "0" }, { problem: expect.stringContaining("纬度") }],
      ["location", { latitude: "0", longitude: "东经" }, { problem: expect.stringContaining("经度") }],
    ];
    for (const [kind, texts, want] of cases) expect(structuredValue(field(kind), texts), `${kind} ${JSON.stringify(texts)}`).toEqual(want);
    expect(structuredParts(field("date-range", { properties: { format: "month" } }))[0]!.hint).toBe("YYYY-MM-DD");
    expect(structuredTexts(field("location"), rec("r", { location: { label: "A", latitude: 1.5, longitude: null } }))).toEqual({ label: "A", latitude: "1.5", longitude: "" });
  });

  it("refers to records of the object of the field's role, one or several", () => {
    const snap = { groups: [], revision: 1, viewsByObject: {}, fieldsByObject: {}, recordsByObject: {},
      objects: [{ id: "o1", name: "任务", groupId: "g" }, { id: "m", name: "成员", groupId: "g", role: "members" }, { id: "d", name: "部门", groupId: "g", role: "departments" }] } as Snapshot;
    expect(directoryObject(snap, field("member"))?.id).toBe("m");
    expect(directoryObject(snap, field("department"))?.id).toBe("d");
    expect(directoryObject({ ...snap, objects: [] }, field("member"))).toBeNull();
    expect(directoryValue(field("member"), "m", ["a"])).toEqual({ objectId: "m", recordId: "a" });
    expect(directoryValue(field("member"), "m", [])).toBeNull();
    const multi = field("member", { properties: { controlStyle: "multi" } });
    expect(directoryValue(multi, "m", ["a", "b"])).toEqual([{ objectId: "m", recordId: "a" }, { objectId: "m", recordId: "b" }]);
    expect(directoryValue(field("member", { multi: true }), "m", ["a"])).toEqual([{ objectId: "m", recordId: "a" }]);
    expect(directoryValue(field("member", { multi: true, properties: { controlStyle: "single" } }), "m", ["a"])).toEqual({ objectId: "m", recordId: "a" });
  });
});
