// The bounds under which the sheet editor reads a workbook package, the
// same the desktop's own workbook preview applies, plus the two the editor
// needs because it keeps every cell: a cell count over the whole workbook
// and an element count over every part read. Each bound is checked before
// the memory is spent: declared sizes before inflating, inflating stops at
// the declared size, and no part is read into a tree that the count has not
// admitted. A refusal is a `WorkbookRefusal`, whose message is the sentence
// the editor shows.
import type { ZipPackage } from "../extraction/zip";

export const SOURCE_LIMIT = 50 * 1024 * 1024;
export const ENTRY_COUNT_LIMIT = 4096;
export const ENTRY_SIZE_LIMIT = 64 * 1024 * 1024;
export const INFLATE_TOTAL_LIMIT = 128 * 1024 * 1024; // every read together, a part read twice counts twice
export const RATIO_LIMIT = 1000;
export const SHEET_LIMIT = 256;
export const SHEET_CELL_LIMIT = 200_000;
export const BOOK_CELL_LIMIT = 1_000_000;
export const ELEMENT_LIMIT = 4_000_000;
export const DEPTH_LIMIT = 256;
export const MAX_ROWS = 1_048_576;
export const MAX_COLUMNS = 16_384;

export type RefusalCode =
  | "workbook_source_limit"
  | "workbook_zip_invalid"
  | "workbook_expansion_limit"
  | "workbook_invalid"
  | "workbook_sheet_limit"
  | "workbook_cell_limit"
  | "workbook_xml_limit";

const UNCHANGED = "文件没有改动；";
const ELSEWHERE = "请用其他程序打开它，或拆分成较小的工作簿后再打开。";
const CHECK = "请用其他程序检查它是否完整。";

const SENTENCES: Record<RefusalCode, string> = {
  workbook_source_limit: `这个表格文件是空的或超过 50 MiB，表格编辑器不能打开它。${UNCHANGED}${ELSEWHERE}`,
  workbook_zip_invalid: `这个表格文件不是完整的 xlsx 压缩包（或含有加密、重名或越出包外的条目），表格编辑器没有打开它。${UNCHANGED}${CHECK}`,
  workbook_expansion_limit: `这个表格解压后过大（超过 4096 个条目、单个部件 64 MiB、合计 128 MiB 或 1000 倍压缩比），表格编辑器没有打开它。${UNCHANGED}${ELSEWHERE}`,
  workbook_invalid: `这个表格缺少工作簿结构或有无法读出的部件，表格编辑器没有打开它。${UNCHANGED}${CHECK}`,
  workbook_sheet_limit: `这个表格没有工作表或超过 256 个工作表，表格编辑器不能打开它。${UNCHANGED}${ELSEWHERE}`,
  workbook_cell_limit: `这个表格的单元格太多（一个工作表超过 200,000 个，或整个工作簿超过 1,000,000 个），表格编辑器不能打开它。${UNCHANGED}${ELSEWHERE}`,
  workbook_xml_limit: `这个表格的内容嵌套超过 256 层或元素超过 4,000,000 个，表格编辑器不能打开它。${UNCHANGED}${ELSEWHERE}`,
};

export class WorkbookRefusal extends Error {
  constructor(readonly code: RefusalCode) {
    super(SENTENCES[code]);
  }
}

export function refuse(code: RefusalCode): never {
  throw new WorkbookRefusal(code);
}

// Not absolute and never above the package root.
function enclosed(name: string): boolean {
  if (name === "" || name.includes("\0") || name.startsWith("/") || name.startsWith("\\") || name[1] === ":") return false;
  let depth = 0;
  for (const segment of name.split(/[/\\]/)) {
    if (segment === "..") {
      if (--depth < 0) return false;
    } else if (segment !== "" && segment !== ".") depth++;
  }
  return true;
}

// The package as a whole, from its central directory alone.
export function checkPackage(pkg: ZipPackage): void {
  if (pkg.records > ENTRY_COUNT_LIMIT) refuse("workbook_expansion_limit");
  if (pkg.repeatedName) refuse("workbook_zip_invalid");
  let total = 0;
  for (const entry of pkg.entries.values()) {
    if (!enclosed(entry.name) || (entry.flags & 1) !== 0 || (entry.method !== 0 && entry.method !== 8)) refuse("workbook_zip_invalid");
    total += entry.size;
    if (entry.size > ENTRY_SIZE_LIMIT || total > INFLATE_TOTAL_LIMIT || entry.size > Math.max(entry.compressedSize, 1) * RATIO_LIMIT) {
      refuse("workbook_expansion_limit");
    }
  }
}

// What one reading of a workbook may still spend.
export class ReadBudget {
  private inflated = 0;
  private elements = 0;
  private cells = 0;

  // Admits reading these parts (a name may come more than once) before any
  // of them is inflated.
  settle(pkg: ZipPackage, names: string[]): void {
    let planned = this.inflated;
    for (const name of names) planned += pkg.entries.get(name)?.size ?? 0;
    if (planned > INFLATE_TOTAL_LIMIT) refuse("workbook_expansion_limit");
  }

  // The part's bytes, inflated no further than its declared size.
  async read(pkg: ZipPackage, name: string): Promise<Uint8Array> {
    const entry = pkg.entries.get(name);
    if (!entry) refuse("workbook_invalid");
    this.inflated += entry.size;
    if (this.inflated > INFLATE_TOTAL_LIMIT) refuse("workbook_expansion_limit");
    let bytes: Uint8Array;
    try {
      bytes = await pkg.read(name, entry.size);
    } catch {
      // Past the declared size, or damaged: the declared size was a lie.
      refuse("workbook_zip_invalid");
    }
    if (bytes.length !== entry.size) refuse("workbook_zip_invalid");
    return bytes;
  }

  // One more element at `depth` (1 for a part's root).
  element(depth: number): void {
    if (depth > DEPTH_LIMIT || ++this.elements > ELEMENT_LIMIT) refuse("workbook_xml_limit");
  }

  // One more cell, the sheet's `count`-th.
  cell(count: number): void {
    if (count > SHEET_CELL_LIMIT || ++this.cells > BOOK_CELL_LIMIT) refuse("workbook_cell_limit");
  }
}
