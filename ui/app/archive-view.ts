// The ZIP viewer and the read-only workbook preview: a picked .zip shows as
// a browsable tree whose files can be read and exported, a picked .xlsx as
// one table per sheet. Both work on the file's bytes only; the native core
// validates and bounds everything.
import { CommandError } from "./bridge";
import { commands } from "./commands";
import { clear, dialog, h, notify } from "./dom";
import { errorSentence } from "./errors";
import { serialDateText, sizeText, zipTree, type ZipNode } from "./archive-model";
import type { ZipEntry } from "./wire/vault";
import type { Opened, Sheet, SheetCell } from "./wire/vault";

function failure(error: unknown): string {
  return errorSentence(error);
}

function stemOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

// Asks for a .zip or .xlsx file and shows it.
export function pickArchiveOrWorkbook(): void {
  const input = h("input", { type: "file", accept: ".zip,.xlsx" });
  input.addEventListener("change", () => {
    const file = input.files?.[0];
    if (!file) return;
    void file.arrayBuffer().then((buffer) => {
      const bytes = Array.from(new Uint8Array(buffer));
      if (file.name.toLowerCase().endsWith(".xlsx")) void showWorkbook(file.name, bytes);
      else void showZip(file.name, bytes);
    });
  });
  input.click();
}

export async function showZip(name: string, bytes: number[]): Promise<void> {
  let opened: Opened;
  try {
    opened = await commands.open_zip_view({ bytes });
  } catch (error) {
    notify(failure(error), "error", "无法打开压缩包");
    return;
  }
  const sessionId = opened.sessionId;
  const preview = h("pre", { class: "zip-preview" });
  const render = (node: ZipNode): HTMLElement => {
    if (!node.directory) {
      const open = async () => {
        clear(preview);
        try {
          const data = new Uint8Array(await commands.read_zip_entry({ sessionId, path: node.path }));
          const text = new TextDecoder("utf-8", { fatal: true });
          try {
            preview.textContent = text.decode(data.subarray(0, 65536));
          } catch {
            preview.textContent = `${sizeText(data.length)}（二进制内容）`;
          }
        } catch (error) {
          preview.textContent = failure(error);
        }
      };
      const save = async () => {
        try {
          await commands.export_zip_view({ sessionId, path: node.path, folderName: stemOf(name) });
        } catch (error) {
          notify(failure(error), "error", "导出失败");
        }
      };
      return h("li", { class: "zip-file", "data-path": node.path },
        h("button", { class: "zip-open", onclick: () => void open() }, node.name),
        h("span", { class: "zip-size" }, sizeText(node.size)),
        h("button", { class: "btn btn-ghost zip-save", onclick: () => void save() }, "导出…"));
    }
    const list = h("ul", {}, ...node.children.map(render));
    if (node.path === "") return list;
    return h("li", { class: "zip-folder", "data-path": node.path }, h("details", { open: "" }, h("summary", {}, node.name), list));
  };
  const extractAll = async () => {
    try {
      await commands.export_zip_view({ sessionId, folderName: stemOf(name) });
    } catch (error) {
      notify(failure(error), "error", "解压失败");
    }
  };
  const body = h("div", { class: "zip-view" },
    h("div", { class: "zip-tree" }, render(zipTree(opened.entries))),
    preview);
  const d = dialog<string>(name, body, [{ label: "全部解压…", value: "extract" }, { label: "关闭", value: "close", kind: "primary" }], { wide: true, id: "zip-viewer" });
  for (;;) {
    const choice = await d.done;
    if (choice !== "extract") break;
    await extractAll();
    break;
  }
  // best effort: the view is closing and writes nothing here; a session the cancel misses is only held longer.
  await commands.cancel_zip_operations({ sessionId, close: true }).catch(() => undefined);
}

export function sheetTable(sheet: Sheet): HTMLElement {
  const rows = Math.min(sheet.rowCount, 80);
  const cols = Math.min(sheet.colCount, 24);
  const grid: (SheetCell | undefined)[][] = Array.from({ length: rows }, () => new Array(cols));
  for (const c of sheet.cells) if (c.rowIndex < rows && c.colIndex < cols) grid[c.rowIndex][c.colIndex] = c;
  const table = h("table", { class: "sheet-table" });
  for (const row of grid) {
    table.append(h("tr", {}, ...Array.from({ length: cols }, (_, i) => {
      const cell = row[i];
      const text = cell ? (cell.valueType === "date" ? serialDateText(cell.display) : cell.display) : "";
      return h("td", { class: cell ? `cell-${cell.valueType}` : "" }, text);
    })));
  }
  return h("div", { class: "sheet" }, table,
    sheet.truncated ? h("p", { class: "sheet-note" }, `只显示前 ${rows} 行、${cols} 列（共 ${sheet.rowCount} 行、${sheet.colCount} 列）`) : "");
}

export async function showWorkbook(name: string, bytes: number[]): Promise<void> {
  let sheets: Sheet[];
  try {
    sheets = (await commands.decode_readonly_workbook({ bytes })).sheets;
  } catch (error) {
    notify(failure(error), "error", "无法预览表格");
    return;
  }
  const content = h("div", { class: "sheet-content" });
  const tabs = h("div", { class: "sheet-tabs", role: "tablist" });
  const select = (i: number) => {
    clear(content);
    content.append(sheetTable(sheets[i]));
    tabs.querySelectorAll("button").forEach((b, j) => b.setAttribute("aria-selected", String(i === j)));
  };
  sheets.forEach((s, i) => tabs.append(h("button", { role: "tab", onclick: () => select(i) }, s.name)));
  if (sheets.length) select(0);
  await dialog(name, h("div", { class: "workbook-view" }, tabs, content), [{ label: "关闭", value: "close", kind: "primary" }], { wide: true, id: "workbook-preview" }).done;
}
