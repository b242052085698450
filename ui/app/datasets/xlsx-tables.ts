// A workbook's sheets as rows of text cells, for the dataset import.
import { xlsxCells } from "../extraction/office-text";
import { ZipPackage } from "../extraction/zip";

export interface SheetRows {
  name: string;
  rows: string[][];
}

const MAX_ROWS = 50_001; // the header and the import's 50,000 rows
const MAX_COLUMNS = 256;

export async function xlsxTables(bytes: Uint8Array): Promise<SheetRows[]> {
  const sheets = new Map<string, string[][]>();
  for await (const cell of xlsxCells(new ZipPackage(bytes))) {
    let rows = sheets.get(cell.sheet);
    if (!rows) sheets.set(cell.sheet, (rows = []));
    if (cell.row > MAX_ROWS || cell.column >= MAX_COLUMNS) continue;
    while (rows.length < cell.row) rows.push([]);
    const row = rows[cell.row - 1]!;
    while (row.length < cell.column) row.push("");
    row[cell.column] = cell.text;
  }
  return [...sheets].map(([name, rows]) => ({ name, rows }));
}
