// What a cell of each field kind is edited with, and the value the engine
// is sent: the text a person typed as the engine reads it, option values
// for choices, references for attachments. The engine checks and stores;
// these rules only shape the input and say early what would be refused.
import type { DatasetField, DatasetRecord, Snapshot } from "../dataset-api";

export interface FieldOption {
  label: string;
  value: string;
  color?: string;
}

export interface RelationProjection {
  id: string;
  targetObjectId: string;
  inverseFieldId: string;
  inverseLabel: string;
  multiple: boolean;
  inverseMultiple: boolean;
}

// The members of a snapshot's field entry that the editors read.
export interface CellField extends DatasetField {
  options?: FieldOption[];
  properties?: Record<string, unknown>;
  format?: string | null;
  readOnly?: boolean;
  required?: boolean;
  placeholder?: string;
  relation?: RelationProjection | null;
  multi?: boolean;
}

export type EditorKind = "text" | "number" | "percent" | "date" | "toggle" | "choice" | "multi" | "rich" | "relation" | "attachments" | "tags" | "structured" | "directory" | "readonly";

const SYSTEM_KINDS = new Set(["id", "auto-number", "created-time", "modified-time"]);
const NUMERIC = new Set(["number", "currency", "rating"]);

export const COLOR_TOKENS = ["neutral", "brand", "blue", "cyan", "purple", "success", "warning", "destructive"];

export function editorKind(field: CellField): EditorKind {
  if (field.readOnly || SYSTEM_KINDS.has(field.kind)) return "readonly";
  switch (field.kind) {
    case "boolean":
      return "toggle";
    case "select":
    case "status":
    case "color":
      return "choice";
    case "multi-select":
      return "multi";
    case "rich-text":
      return "rich";
    case "relation":
      return field.relation ? "relation" : "readonly";
    case "file":
    case "image":
      return "attachments";
    case "percent":
      return "percent";
    case "date":
      return "date";
    case "member":
    case "department":
      return "directory";
    case "address":
    case "location":
    case "date-range":
      return "structured";
    default:
      if (NUMERIC.has(field.kind)) return "number";
      return field.properties?.controlStyle === "tag-input" ? "tags" : "text";
  }
}

// The choices of a choice cell: the field's options, or the colour tokens.
export function choicesOf(field: CellField): FieldOption[] {
  if (field.kind === "color") return COLOR_TOKENS.map((c) => ({ label: c, value: c }));
  return field.options ?? [];
}

// The date format of a date field, as the engine reads it.
export function dateFormat(field: CellField): string {
  const p = field.properties?.format;
  if (typeof p === "string") return p;
  return field.format ?? "date";
}

const DATE_HINTS: Record<string, string> = {
  date: "YYYY-MM-DD",
  time: "HH:MM",
  datetime: "YYYY-MM-DDTHH:MM",
  month: "YYYY-MM",
  year: "YYYY",
  duration: "分钟数",
};

export function inputHint(field: CellField): string {
  if (field.placeholder) return field.placeholder;
  const kind = editorKind(field);
  if (kind === "date") return DATE_HINTS[dateFormat(field)] ?? "";
  if (kind === "percent") return "例如 50 表示 50%";
  if (kind === "tags") return "用逗号分隔多个标签";
  const style = field.properties?.controlStyle ?? field.format;
  if (style === "url") return "https://";
  if (style === "email") return "name@example.com";
  return "";
}

// The text an inline editor starts from.
export function editText(field: CellField, record: DatasetRecord): string {
  const raw = record.rawValues[field.id];
  if (raw === null || raw === undefined) return "";
  const kind = editorKind(field);
  if (kind === "percent" && typeof raw === "number") return String(Math.round(raw * 1e10) / 1e8);
  if (kind === "tags" && Array.isArray(raw)) return raw.join(", ");
  if (typeof raw === "string" || typeof raw === "number") return String(raw);
  return record.values[field.id] ?? "";
}

// The value sent for the text an inline editor holds: "" clears the cell.
export function valueFromText(field: CellField, text: string): unknown {
  const kind = editorKind(field);
  if (text.trim() === "" && kind !== "text") return null;
  if (kind === "percent") {
    const n = Number(text.trim().replace(/%$/, ""));
    return Number.isFinite(n) ? n / 100 : text;
  }
  if (kind === "tags") return text.split(/[,，]/).map((t) => t.trim()).filter((t) => t !== "");
  return text;
}

// The option values a choice or multi-choice cell holds now.
export function chosenValues(field: CellField, record: DatasetRecord): string[] {
  const raw = record.rawValues[field.id];
  if (Array.isArray(raw)) return raw.filter((v): v is string => typeof v === "string");
  return typeof raw === "string" ? [raw] : [];
}

// --- relations

export interface RecordRef {
  objectId: string;
  recordId: string;
}

export function linkedRefs(field: CellField, record: DatasetRecord): RecordRef[] {
  const raw = record.rawValues[field.id];
  const list = Array.isArray(raw) ? raw : raw ? [raw] : [];
  return list.filter((r): r is RecordRef => !!r && typeof r === "object" && typeof (r as RecordRef).recordId === "string");
}

// The title a record shows by (its title field's text, else its id).
export function recordTitle(snapshot: Snapshot, objectId: string, record: DatasetRecord): string {
  const title = (snapshot.fieldsByObject[objectId] ?? []).find((f) => f.title);
  const text = title ? record.values[title.id] : "";
  return text || "未命名记录";
}

export interface LinkCandidate {
  record: DatasetRecord;
  title: string;
  linked: boolean;
  // Why a link to it would be refused, as a sentence; null when it may be linked.
  blocked: string | null;
}

// The records of the other object and whether each may be linked: a side
// that takes one link refuses a second until the first is removed, and a
// target whose own side takes one is refused while it links elsewhere.
export function linkCandidates(snapshot: Snapshot, field: CellField, record: DatasetRecord): LinkCandidate[] {
  const relation = field.relation;
  if (!relation) return [];
  const linked = new Set(linkedRefs(field, record).map((r) => r.recordId));
  const full = !relation.multiple && linked.size > 0;
  const inverse = (snapshot.fieldsByObject[relation.targetObjectId] ?? []).find((f) => f.id === relation.inverseFieldId) as CellField | undefined;
  return (snapshot.recordsByObject[relation.targetObjectId] ?? []).map((target) => {
    const isLinked = linked.has(target.id);
    let blocked: string | null = null;
    if (!isLinked && full) blocked = "这一列只能链接一条记录。请先解除当前的链接。";
    else if (!isLinked && !relation.inverseMultiple && inverse && linkedRefs(inverse, target).length > 0) blocked = `这条记录已经链接了别的记录，它的“${relation.inverseLabel || "对应列"}”只能链接一条。`;
    return { record: target, title: recordTitle(snapshot, relation.targetObjectId, target), linked: isLinked, blocked };
  });
}

// --- structured values: a date range, an address, a location

export interface StructuredPart {
  key: string;
  label: string;
  hint: string;
}

export function structuredParts(field: CellField): StructuredPart[] {
  // A range holds days, whatever format the field shows dates in.
  if (field.kind === "date-range") return [{ key: "start", label: "开始", hint: DATE_HINTS.date! }, { key: "end", label: "结束", hint: DATE_HINTS.date! }];
  if (field.kind === "address") return [{ key: "country", label: "国家", hint: "" }, { key: "province", label: "省份", hint: "" }, { key: "city", label: "城市", hint: "" }, { key: "detail", label: "详细地址", hint: "" }];
  return [{ key: "label", label: "名称", hint: "" }, { key: "latitude", label: "纬度", hint: "-90 到 90" }, { key: "longitude", label: "经度", hint: "-180 到 180" }];
}

// The texts the editor's inputs start from.
export function structuredTexts(field: CellField, record: DatasetRecord): Record<string, string> {
  const raw = record.rawValues[field.id];
  const obj = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const out: Record<string, string> = {};
  for (const { key } of structuredParts(field)) {
    const v = obj[key];
    out[key] = typeof v === "string" || typeof v === "number" ? String(v) : "";
  }
  return out;
}

// The value sent for the texts of the inputs, or the sentence saying what
// to mend first; every input empty clears the cell.
export function structuredValue(field: CellField, texts: Record<string, string>): { value: unknown } | { problem: string } {
  const t: Record<string, string> = {};
  for (const { key } of structuredParts(field)) t[key] = (texts[key] ?? "").trim();
  if (Object.values(t).every((v) => v === "")) return { value: null };
  if (field.kind === "date-range") {
    if (t.start && t.end && t.start > t.end) return { problem: "开始不能晚于结束。请调换两个日期后再保存。" };
    return { value: { start: t.start || null, end: t.end || null } };
  }
  if (field.kind === "address") return { value: t };
  if ((t.latitude === "") !== (t.longitude === "")) return { problem: "纬度和经度要一起填写，或者都留空。请补全后再保存。" };
  if (t.latitude === "") return { value: { label: t.label, latitude: null, longitude: null } };
  const lat = Number(t.latitude);
  const lon = Number(t.longitude);
  if (!Number.isFinite(lat) || Math.abs(lat) > 90) return { problem: "纬度要是 -90 到 90 之间的数字。请改正后再保存。" };
  if (!Number.isFinite(lon) || Math.abs(lon) > 180) return { problem: "经度要是 -180 到 180 之间的数字。请改正后再保存。" };
  return { value: { label: t.label, latitude: lat, longitude: lon } };
}

// --- members and departments

// The object a member or department cell picks its records from.
export function directoryObject(snapshot: Snapshot, field: CellField): { id: string; name: string } | null {
  const role = field.kind === "member" ? "members" : "departments";
  return snapshot.objects.find((o) => o.role === role) ?? null;
}

export function directoryMultiple(field: CellField): boolean {
  const style = field.properties?.controlStyle;
  return typeof style === "string" ? style === "multi" : field.multi === true;
}

// The value sent for the chosen records: one reference, or an array of
// them for a cell that takes several; none clears the cell.
export function directoryValue(field: CellField, objectId: string, recordIds: string[]): unknown {
  const refs = recordIds.map((recordId) => ({ objectId, recordId }));
  if (!refs.length) return null;
  return directoryMultiple(field) ? refs : refs[0];
}

// --- attachments

export interface AttachmentRef {
  id: string;
  name: string;
  mime: string;
  size: number;
}

export const MIB = 1048576;
const IMAGE_TYPES = new Set(["image/png", "image/gif", "image/jpeg", "image/webp"]);
const DOCUMENT_ENDINGS = [".pdf", ".txt", ".md", ".csv", ".docx", ".xlsx", ".pptx"];
export const DATASET_STORAGE_LIMIT = 64 * MIB;

const whole = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

export function attachmentLimits(field: CellField): { maxCount: number; maxBytes: number; fileTypes: string } {
  const p = field.properties ?? {};
  const fileTypes = field.kind === "image" ? "images" : typeof p.fileTypes === "string" ? p.fileTypes : "any";
  return { maxCount: whole(p.maxCount) ? p.maxCount : 8, maxBytes: whole(p.maxSize) ? p.maxSize * MIB : 10 * MIB, fileTypes };
}

export function attachmentsOf(field: CellField, record: DatasetRecord): AttachmentRef[] {
  const raw = record.rawValues[field.id];
  return Array.isArray(raw) ? raw.filter((r): r is AttachmentRef => !!r && typeof r === "object" && typeof (r as AttachmentRef).id === "string") : [];
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}

export interface PickedFile {
  name: string;
  size: number;
  type: string;
}

// Why the picked files cannot be added to the cell, as a sentence; null when
// they may (the engine checks the bytes themselves again).
export function uploadProblem(field: CellField, existing: AttachmentRef[], picked: PickedFile[], storedBytes: number): string | null {
  const { maxCount, maxBytes, fileTypes } = attachmentLimits(field);
  if (existing.length + picked.length > maxCount) return `这一格最多放 ${maxCount} 个附件，现在已有 ${existing.length} 个。请先移除一些，或少选几个文件。`;
  let total = storedBytes;
  for (const file of picked) {
    if (file.size === 0) return `“${file.name}”是空文件，不能作为附件。请选择有内容的文件。`;
    if (file.size > maxBytes) return `“${file.name}”有 ${sizeText(file.size)}，这一列的附件最大 ${sizeText(maxBytes)}。请压缩后再上传。`;
    if (/[\u0000-\u001f\u007f-\u009f/\\]/.test(file.name) || new TextEncoder().encode(file.name).length > 512) return `文件名“${file.name}”不能使用。请改成较短、不含斜杠的名称后再上传。`;
    if (fileTypes === "images" && !IMAGE_TYPES.has(file.type)) return `“${file.name}”不是 PNG、JPEG、GIF 或 WebP 图片，这一列只收图片。请选择图片文件。`;
    if (fileTypes === "documents" && !DOCUMENT_ENDINGS.some((e) => file.name.toLowerCase().endsWith(e))) return `“${file.name}”不是这一列接受的文档（PDF、TXT、MD、CSV、DOCX、XLSX、PPTX）。请选择这些格式的文件。`;
    total += file.size;
  }
  if (total > DATASET_STORAGE_LIMIT) return "这个数据集的附件合计不能超过 64 MB。请先移除不再需要的附件。";
  return null;
}

// All attachment bytes a dataset holds, as its snapshot shows them.
export function storedAttachmentBytes(snapshot: Snapshot): number {
  let total = 0;
  const seen = new Set<string>();
  for (const [objectId, records] of Object.entries(snapshot.recordsByObject)) {
    const fields = (snapshot.fieldsByObject[objectId] ?? []).filter((f) => f.kind === "file" || f.kind === "image");
    if (!fields.length) continue;
    for (const r of records)
      for (const f of fields)
        for (const a of attachmentsOf(f, r))
          if (!seen.has(a.id)) {
            seen.add(a.id);
            total += a.size;
          }
  }
  return total;
}

// --- records

// The values a duplicate of a record starts with: what a person entered,
// without system, read-only and relation values (links are not copied).
export function duplicateValues(fields: CellField[], record: DatasetRecord): Record<string, unknown> {
  const values: Record<string, unknown> = {};
  for (const f of fields) {
    if (f.readOnly || SYSTEM_KINDS.has(f.kind) || f.kind === "relation") continue;
    const v = record.rawValues[f.id];
    if (v !== undefined && v !== null) values[f.id] = v;
  }
  return values;
}

// The most records one batch edit changes.
export const BATCH_LIMIT = 256;
