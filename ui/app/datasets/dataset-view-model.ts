// What the dataset view shows of an object's records: filtered by a text
// (in every shown field or in one), sorted by a field, and grouped by the
// values of a field; and the view's rows written as CSV for export.
import type { DatasetField, DatasetRecord } from "./dataset-api";

export interface ViewChoice {
  filter: string;
  filterField: string; // "" = every shown field
  sortField: string; // "" = stored order
  descending: boolean;
  groupField: string; // "" = no groups
}

export const NO_CHOICE: ViewChoice = { filter: "", filterField: "", sortField: "", descending: false, groupField: "" };

export interface RecordGroup {
  value: string;
  records: DatasetRecord[];
}

const collator = new Intl.Collator("zh-Hans-CN", { numeric: true, sensitivity: "base" });

function numeric(field: DatasetField | undefined): boolean {
  return !!field && ["number", "currency", "percent", "rating", "auto-number"].includes(field.kind);
}

function asNumber(record: DatasetRecord, field: DatasetField): number | null {
  const raw = record.rawValues[field.id];
  if (typeof raw === "number") return raw;
  const n = Number(String(record.values[field.id] ?? "").replace(/[^0-9.+-eE]/g, ""));
  return record.values[field.id] && Number.isFinite(n) ? n : null;
}

// Empty values sort last whichever the direction.
export function compareRecords(a: DatasetRecord, b: DatasetRecord, field: DatasetField): number {
  if (numeric(field)) {
    const x = asNumber(a, field);
    const y = asNumber(b, field);
    if (x === null || y === null) return x === y ? 0 : x === null ? 1 : -1;
    return x - y;
  }
  const x = a.values[field.id] ?? "";
  const y = b.values[field.id] ?? "";
  if (!x || !y) return x === y ? 0 : !x ? 1 : -1;
  return collator.compare(x, y);
}

export function viewRecords(fields: DatasetField[], records: DatasetRecord[], choice: ViewChoice): DatasetRecord[] {
  const shown = fields.filter((f) => !f.hidden);
  const needle = choice.filter.trim().toLocaleLowerCase();
  let out = records;
  if (needle) {
    const within = choice.filterField ? shown.filter((f) => f.id === choice.filterField) : shown;
    out = out.filter((r) => within.some((f) => (r.values[f.id] ?? "").toLocaleLowerCase().includes(needle)));
  }
  const sort = fields.find((f) => f.id === choice.sortField);
  if (sort) {
    const sign = choice.descending ? -1 : 1;
    out = out
      .map((r, i) => ({ r, i }))
      .sort((a, b) => {
        const c = compareRecords(a.r, b.r, sort);
        const emptyA = !(a.r.values[sort.id] ?? "");
        const emptyB = !(b.r.values[sort.id] ?? "");
        if (emptyA !== emptyB) return emptyA ? 1 : -1;
        return c * sign || a.i - b.i;
      })
      .map((x) => x.r);
  }
  return out;
}

// Groups in the order their values first appear in the view; the empty value is "（空）", last.
export function groupRecords(records: DatasetRecord[], field: DatasetField | undefined): RecordGroup[] {
  if (!field) return [{ value: "", records }];
  const groups = new Map<string, DatasetRecord[]>();
  for (const r of records) {
    const value = r.values[field.id] ?? "";
    const list = groups.get(value);
    if (list) list.push(r);
    else groups.set(value, [r]);
  }
  const out = [...groups].filter(([v]) => v !== "").map(([value, records]) => ({ value, records }));
  const empty = groups.get("");
  if (empty) out.push({ value: "（空）", records: empty });
  return out;
}

function csvField(text: string): string {
  return /[",\r\n]/.test(text) || /^\s|\s$/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// The view as CSV: the shown fields as the header, one line per record, CRLF line ends.
export function viewCsv(fields: DatasetField[], records: DatasetRecord[]): string {
  const shown = fields.filter((f) => !f.hidden);
  const lines = [shown.map((f) => csvField(f.label)).join(",")];
  for (const r of records) lines.push(shown.map((f) => csvField(r.values[f.id] ?? "")).join(","));
  return lines.join("\r\n") + "\r\n";
}
