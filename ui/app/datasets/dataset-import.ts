// Datasets in and out: a CSV or XLSX file (or an outside SQLite database)
// imported as a new dataset, a managed dataset file registered again, and
// the current view saved as CSV. The files are chosen in the system's
// dialogs; the UI parses table files itself and sends text cells.
import { commands } from "../commands";
import { clear, dialog, h, withProgress } from "../dom";
import { csvRows } from "../extraction/office-text";
import { xlsxTables } from "./xlsx-tables";
import { rpc } from "./dataset-api";
import type { LibraryRef } from "../wire/datasets";
import type { ExternalPreview, ExternalTable } from "../wire/datasets";

export interface ImportTable {
  sourceId: string;
  name: string;
  columns: { header: string; kind: "text" }[];
  rows: string[][];
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

function baseName(file: string): string {
  const dot = file.lastIndexOf(".");
  return (dot > 0 ? file.slice(0, dot) : file) || "导入的数据";
}

// The first row names the columns; blank or repeated names get a number.
export function tableFromRows(sourceId: string, name: string, rows: string[][]): ImportTable | null {
  const data = rows.filter((r) => r.some((c) => c !== ""));
  if (data.length === 0) return null;
  const width = Math.min(256, Math.max(...data.map((r) => r.length)));
  const seen = new Set<string>();
  const columns = Array.from({ length: width }, (_, i) => {
    let header = (data[0]![i] ?? "").trim() || `列 ${i + 1}`;
    for (let n = 2; seen.has(header); n++) header = `${(data[0]![i] ?? "").trim() || `列 ${i + 1}`} ${n}`;
    seen.add(header);
    return { header, kind: "text" as const };
  });
  const body = data.slice(1).map((r) => Array.from({ length: width }, (_, i) => r[i] ?? ""));
  return { sourceId, name, columns, rows: body };
}

export async function tablesOf(fileName: string, bytes: Uint8Array): Promise<ImportTable[]> {
  if (/\.xlsx$/i.test(fileName)) {
    const sheets = await xlsxTables(bytes);
    return sheets.map((s) => tableFromRows(s.name, s.name, s.rows)).filter((t): t is ImportTable => t !== null);
  }
  const text = new TextDecoder("utf-8", { fatal: false }).decode(bytes);
  const table = tableFromRows("csv", baseName(fileName), csvRows(text));
  return table ? [table] : [];
}

// A new dataset from parsed tables; a source imported before opens the dataset made then.
async function importTables(fileName: string, bytes: Uint8Array, report: (text: string) => void): Promise<LibraryRef> {
  report(`正在读取“${fileName}”…`);
  const tables = await tablesOf(fileName, bytes);
  if (tables.length === 0) throw new Error("文件里没有可以导入的行。请确认第一行是列名，下面至少有一行数据。");
  const sourceDigest = await sha256Hex(bytes);
  const earlier = await rpc<LibraryRef | null>({ method: "source_lookup", tables: tables.map((t) => t.sourceId), sourceDigest });
  if (earlier) return earlier;
  const rows = tables.reduce((n, t) => n + t.rows.length, 0);
  const label = `正在导入 ${tables.length} 张表、${rows} 行…`;
  report(label);
  // One call does the whole import: the progress bar shows while it runs.
  return withProgress(label, () =>
    rpc<LibraryRef>({
      method: "tables_import",
      request: { name: baseName(fileName), idempotencyKey: `${sourceDigest}:${tables.map((t) => t.sourceId).join("/")}`, sourceDigest, tables },
    }));
}

// The outside database's tables, chosen by the person; null when cancelled.
async function chooseExternal(preview: ExternalPreview): Promise<LibraryRef | null> {
  const boxes: [HTMLInputElement, ExternalTable][] = [];
  const list = h("div", { class: "ds-external-tables", id: "dataset-external-tables" });
  for (const t of preview.tables) {
    const box = h("input", { type: "checkbox", checked: true, "data-table": t.name }) as HTMLInputElement;
    boxes.push([box, t]);
    const skipped = t.columns.filter((c) => !c.supported);
    list.append(h("label", { class: "ds-external-table" }, box,
      h("span", {}, `${t.label}（${t.rowCount} 行，${t.columns.length} 列）`),
      skipped.length ? h("span", { class: "muted" }, ` ${skipped.length} 列无法导入，将被跳过：${skipped.map((c) => c.name).join("、")}`) : null));
  }
  const name = h("input", { class: "text-input", id: "dataset-external-name", value: preview.name }) as HTMLInputElement;
  const problem = h("p", { class: "field-error", role: "alert", hidden: true });
  let made: LibraryRef | null = null;
  const d = dialog<string>(`导入“${preview.fileName}”`, h("div", {}, h("label", { class: "field" }, h("span", {}, "数据集名称"), name), list, problem),
    [{ label: "取消", value: "cancel" }, { label: "导入", value: "import", kind: "primary" }],
    {
      id: "dataset-external",
      wide: true,
      accept: async () => {
        const tables = boxes.filter(([b]) => b.checked).map(([, t]) => t.name);
        if (tables.length === 0) {
          problem.textContent = "请至少选择一张表。";
          problem.hidden = false;
          return false;
        }
        try {
          made = await withProgress("正在导入数据库…", () =>
            rpc<LibraryRef>({ method: "external_import", tables, acceptSkips: true, token: preview.token, tableNames: {}, name: name.value.trim() || preview.name }));
          return true;
        } catch (error) {
          problem.textContent = datasetSentence(error);
          problem.hidden = false;
          return false;
        }
      },
    });
  const choice = await d.done;
  // best effort: nothing was imported; a session the cancel misses is only held longer.
  if (choice !== "import") await rpc({ method: "external_cancel" }).catch(() => null);
  return made;
}

const CODES: [RegExp, string][] = [
  [/^DATASET_CSV_LIMIT/, "文件太大：一次最多导入 50,000 行、256 列，导出不超过 8 MB。请拆分后再试。"],
  [/^DATASET_CSV_CELL_LIMIT/, "有一个单元格超过 1 MB。请缩短它后再导入。"],
  [/^DATASET_CSV_INVALID/, "这个 CSV 文件无效或超过 10 MB。请选择一个普通的、较小的 CSV 文件。"],
  [/^DATASET_CSV_ENCODING_INVALID/, "这个 CSV 文件不是 UTF-8 或 UTF-16 编码。请在表格软件中另存为 UTF-8 CSV 后再导入。"],
  [/^DATASET_CSV_UNAVAILABLE/, "无法读取这个 CSV 文件。请确认它仍在原处并且可以读取。"],
  [/^DATASET_EXPORT_FAILED/, "无法写入导出的文件。请检查磁盘空间和文件夹的权限，或换一个位置。"],
  [/^DATASET_FORMAT_UNSUPPORTED/, "这个文件不是 Ostrel 的数据集，或者已经损坏。请换一个文件；其他 SQLite 数据库请用“外部 SQLite 数据库…”导入。"],
  [/^DATASET_SCHEMA_TOO_NEW/, "这个数据集由更新版本的 Ostrel 保存。请先升级 Ostrel 再打开它。"],
  [/^DATASET_ALREADY_REGISTERED/, "这个数据集已经在列表中，没有再添加一次。请在左侧的数据集列表里打开它。"],
  [/^DATASET_PATH_INVALID|^DATASET_EXTERNAL_PATH_INVALID/, "这个位置不能使用（可能是文件夹或链接）。请换一个文件。"],
  [/^DATASET_EXTERNAL_CHANGED/, "数据库文件在预览之后变化了。请重新选择它。"],
  [/^DATASET_EXTERNAL_PREVIEW_REQUIRED/, "请先重新选择要导入的数据库文件。"],
  [/^DATASET_SOURCE_ALREADY_IMPORTED|^DATASET_SOURCE_DUPLICATE/, "这个文件已经导入过。请在数据集列表中打开之前导入的数据集。"],
  [/^DATASET_NOT_ACTIVE|^DATASET_GENERATION_RETIRED/, "数据集服务刚刚重新启动。请再试一次。"],
  [/^DATASET_DIALOG_UNAVAILABLE/, "无法打开文件对话框。请重启 Ostrel 后再试。"],
  [/^DATASET_NAME_INVALID/, "数据集名称不能为空，也不能超过 120 个字。请换一个名称。"],
  [/^DATASET_NUMBER_INVALID/, "这里需要填写数字。请改成数字后再试。"],
  [/^DATASET_/, "数据集操作没有完成。请再试一次；若仍出现，请重启 Ostrel。"],
];

export function datasetSentence(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  for (const [pattern, sentence] of CODES) if (pattern.test(text)) return sentence;
  return /[\u4e00-\u9fff]/.test(text) ? text : `操作没有完成（${text}）。请再试一次。`;
}

const MANAGED_ONLY = "只能打开数据集文件夹里由 Ostrel 保存的数据集文件。其他 SQLite 数据库请用“外部 SQLite 数据库…”导入。";

export type ImportKind = "source" | "csv" | "external" | "managed";

// Runs one import; the new (or found) dataset, or null when the dialog was cancelled.
export async function runImport(kind: ImportKind, report: (text: string) => void): Promise<LibraryRef | null> {
  if (kind === "managed") {
    return commands.dataset_pick().catch((error: unknown) => {
      // Only a file of the library folder is a managed dataset.
      const text = error instanceof Error ? error.message : String(error);
      throw /DATASET_(PATH|ID)_INVALID/.test(text) ? new Error(MANAGED_ONLY) : error;
    });
  }
  if (kind === "external") {
    const preview = await commands.dataset_external_pick();
    return preview ? chooseExternal(preview) : null;
  }
  if (kind === "csv") {
    const picked = await commands.dataset_csv_pick();
    return picked ? importTables(picked.name, new TextEncoder().encode(picked.text), report) : null;
  }
  const picked = await commands.dataset_source_pick({ tableOnly: false });
  if (!picked) return null;
  if (picked.kind === "sqlite") return chooseExternal(picked.preview);
  return importTables(picked.name, Uint8Array.from(picked.bytes), report);
}

export function exportCsv(text: string): Promise<boolean> {
  return commands.dataset_csv_save({ text });
}

export function importMenu(onPick: (kind: ImportKind) => void): HTMLElement {
  const select = h("select", { id: "dataset-import", class: "ds-select", "aria-label": "导入" }) as HTMLSelectElement;
  const reset = () => {
    clear(select);
    select.append(h("option", { value: "" }, "导入…"),
      h("option", { value: "source" }, "CSV、XLSX 或数据库文件…"),
      h("option", { value: "csv" }, "CSV 文件…"),
      h("option", { value: "external" }, "外部 SQLite 数据库…"),
      h("option", { value: "managed" }, "打开受管数据集文件…"));
  };
  reset();
  select.addEventListener("change", () => {
    const kind = select.value as ImportKind | "";
    select.value = "";
    if (kind) onPick(kind);
  });
  return select;
}
