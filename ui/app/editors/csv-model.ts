// A CSV file as a grid: parsed with quoted fields, written back with the
// file's own line ending, and a view layout (widths, order, hidden columns,
// row heights) that lives in the document's table layout, never in the file.
import type { TableLayout, TableLayoutSnapshot } from "../wire/file-editors";

export interface CsvTable {
  rows: string[][];
  lineEnd: "\n" | "\r\n";
  finalNewline: boolean;
  delimiter: "," | ";" | "\t";
}

export function parseCsv(text: string): CsvTable {
  const body = text.startsWith("\ufeff") ? text.slice(1) : text;
  const lineEnd = body.includes("\r\n") ? "\r\n" : "\n";
  const firstLine = body.slice(0, body.indexOf("\n") < 0 ? body.length : body.indexOf("\n"));
  const delimiter = !firstLine.includes(",") && firstLine.includes("\t") ? "\t" : !firstLine.includes(",") && firstLine.includes(";") ? ";" : ",";
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  let i = 0;
  const endField = () => {
    row.push(field);
    field = "";
  };
  while (i < body.length) {
    const ch = body[i]!;
    if (quoted) {
      if (ch === '"') {
        if (body[i + 1] === '"') {
          field += '"';
          i += 2;
          continue;
        }
        quoted = false;
      } else field += ch;
      i++;
      continue;
    }
    if (ch === '"' && field === "") quoted = true;
    else if (ch === delimiter) endField();
    else if (ch === "\n" || ch === "\r") {
      endField();
      rows.push(row);
      row = [];
      if (ch === "\r" && body[i + 1] === "\n") i++;
    } else field += ch;
    i++;
  }
  const finalNewline = body.endsWith("\n");
  if (field !== "" || row.length > 0 || (!finalNewline && body.length > 0)) {
    endField();
    rows.push(row);
  }
  return { rows, lineEnd, finalNewline: finalNewline || body.length === 0, delimiter };
}

function quote(field: string, delimiter: string): string {
  return field.includes('"') || field.includes(delimiter) || field.includes("\n") || field.includes("\r") || /^\s|\s$/.test(field)
    ? `"${field.replace(/"/g, '""')}"`
    : field;
}

export function serializeCsv(table: CsvTable): string {
  const lines = table.rows.map((r) => r.map((f) => quote(f, table.delimiter)).join(table.delimiter));
  const text = lines.join(table.lineEnd);
  return table.finalNewline && lines.length > 0 ? text + table.lineEnd : text;
}

export function columnCount(table: CsvTable): number {
  return table.rows.reduce((n, r) => Math.max(n, r.length), 0);
}

// A cell set, the table grown to reach it; the other rows keep their widths.
export function setCell(table: CsvTable, row: number, col: number, value: string): CsvTable {
  const rows = table.rows.map((r) => [...r]);
  while (rows.length <= row) rows.push([]);
  const target = rows[row]!;
  while (target.length <= col) target.push("");
  target[col] = value;
  return { ...table, rows };
}

export function insertRow(table: CsvTable, at: number): CsvTable {
  const rows = table.rows.map((r) => [...r]);
  rows.splice(at, 0, new Array<string>(columnCount(table)).fill(""));
  return { ...table, rows };
}

export function insertColumn(table: CsvTable, at: number): CsvTable {
  return { ...table, rows: table.rows.map((r) => { const c = [...r]; if (c.length >= at) c.splice(at, 0, ""); return c; }) };
}

// The layout kept per document. Columns are named by their place in the file.
export interface CsvLayout {
  widths: Record<number, number>;
  order: number[]; // file column indexes in the order shown
  hidden: number[];
  rowHeights: Record<number, number>;
}

export const WIDTH_RANGE = { min: 64, max: 720 };
export const HEIGHT_RANGE = { min: 28, max: 480 };
export const DEFAULT_WIDTH = 140;

const TABLE = "csv";
const ORDER = "csv:order";
const HIDDEN = "csv:hidden";
const colKey = (i: number) => `c${i}`;
const clamp = (v: number, r: { min: number; max: number }) => Math.min(r.max, Math.max(r.min, Math.round(v)));

// Column order and hidden columns ride in tables of their own: a layout
// table holds only sizes and flags, so the position goes into the key.
export function layoutSnapshot(layout: CsvLayout, other: TableLayout[] = []): TableLayoutSnapshot {
  const widths: Record<string, number> = {};
  for (const [k, v] of Object.entries(layout.widths)) widths[colKey(Number(k))] = clamp(v, WIDTH_RANGE);
  const heights: Record<string, number> = {};
  for (const [k, v] of Object.entries(layout.rowHeights)) heights[`r${k}`] = clamp(v, HEIGHT_RANGE);
  const order: Record<string, number> = {};
  layout.order.forEach((c, i) => (order[`${i}:${colKey(c)}`] = WIDTH_RANGE.min));
  const hidden: Record<string, number> = {};
  for (const c of layout.hidden) hidden[colKey(c)] = clamp(layout.widths[c] ?? DEFAULT_WIDTH, WIDTH_RANGE);
  const ours = [
    { tableKey: TABLE, columnWidths: widths, rowHeights: heights },
    { tableKey: ORDER, columnWidths: order },
    { tableKey: HIDDEN, columnWidths: hidden },
  ];
  return { version: 1, tables: [...other.filter((t) => ![TABLE, ORDER, HIDDEN].includes(t.tableKey)), ...ours] };
}

const columnOf = (key: string): number | null => (/^c\d+$/.test(key) ? Number(key.slice(1)) : null);

// Read back against the file as it is now: columns the file no longer has
// are dropped, columns it gained are shown after the known ones.
export function layoutFrom(snapshot: TableLayoutSnapshot | null, columns: number): CsvLayout {
  const layout: CsvLayout = { widths: {}, order: [], hidden: [], rowHeights: {} };
  const table = (key: string) => snapshot?.tables.find((t) => t.tableKey === key);
  for (const [k, v] of Object.entries(table(TABLE)?.columnWidths ?? {})) {
    const c = columnOf(k);
    if (c !== null && c < columns) layout.widths[c] = v;
  }
  for (const [k, v] of Object.entries(table(TABLE)?.rowHeights ?? {})) if (/^r\d+$/.test(k)) layout.rowHeights[Number(k.slice(1))] = v;
  const placed = Object.keys(table(ORDER)?.columnWidths ?? {})
    .map((k) => /^(\d+):(c\d+)$/.exec(k))
    .filter((m): m is RegExpExecArray => m !== null)
    .map((m) => ({ at: Number(m[1]), col: columnOf(m[2]!)! }))
    .filter((p) => p.col < columns)
    .sort((a, b) => a.at - b.at);
  const seen = new Set<number>();
  for (const p of placed) if (!seen.has(p.col)) { seen.add(p.col); layout.order.push(p.col); }
  for (let c = 0; c < columns; c++) if (!seen.has(c)) layout.order.push(c);
  for (const k of Object.keys(table(HIDDEN)?.columnWidths ?? {})) {
    const c = columnOf(k);
    if (c !== null && c < columns) layout.hidden.push(c);
  }
  layout.hidden.sort((a, b) => a - b);
  return layout;
}

// A column moved from one shown place to another.
export function moveColumn(layout: CsvLayout, from: number, to: number): CsvLayout {
  const order = [...layout.order];
  const [col] = order.splice(from, 1);
  if (col === undefined) return layout;
  order.splice(Math.max(0, Math.min(order.length, to)), 0, col);
  return { ...layout, order };
}

export function setHidden(layout: CsvLayout, col: number, hidden: boolean): CsvLayout {
  const rest = layout.hidden.filter((c) => c !== col);
  return { ...layout, hidden: hidden ? [...rest, col].sort((a, b) => a - b) : rest };
}

export function setWidth(layout: CsvLayout, col: number, width: number): CsvLayout {
  return { ...layout, widths: { ...layout.widths, [col]: clamp(width, WIDTH_RANGE) } };
}

// A column inserted into the file shifts the layout's names after it.
export function layoutAfterInsert(layout: CsvLayout, at: number): CsvLayout {
  const shift = (c: number) => (c >= at ? c + 1 : c);
  const widths: Record<number, number> = {};
  for (const [k, v] of Object.entries(layout.widths)) widths[shift(Number(k))] = v;
  const order = layout.order.map(shift);
  const shownAt = order.findIndex((c) => c === at + 1);
  order.splice(shownAt < 0 ? order.length : shownAt, 0, at);
  return { ...layout, widths, order, hidden: layout.hidden.map(shift) };
}
