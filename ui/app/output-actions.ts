// A note or file handed to the world outside: opened with the system's
// default application, copied as rich text, exported to a file the person
// picks, or printed. The tree's menu lists them beside the other file actions.
import { api } from "./api";
import { commands } from "./commands";
import { notify, withProgress } from "./dom";
import { errorSentence } from "./errors";
import { baseName, isMarkdown, stem } from "./paths";
import { registerFileAction, type FileActionTarget } from "./shell/workspaces";
import { tasks } from "../tasks/task-commands";
import { taskSentence } from "../tasks/task-sentences";

// Formats the export offers for a file that is not a note, by extension.
const COPY_FORMATS: Record<string, string> = { pdf: "pdf", docx: "word", png: "png", zip: "zip", json: "json", txt: "text", html: "html", htm: "html", md: "markdown" };

export function exportFormatOf(relPath: string): string | null {
  return COPY_FORMATS[relPath.slice(relPath.lastIndexOf(".") + 1).toLowerCase()] ?? null;
}

async function noteHtml(target: FileActionTarget): Promise<{ title: string; text: string; html: string }> {
  const content = await api.read(target.recentId, target.stableId!);
  const { renderMarkdown } = await import("./editor");
  return { title: stem(baseName(target.relPath)), text: content.text, html: renderMarkdown(content.text) };
}

export function standalone(title: string, body: string): string {
  const escaped = title.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]!);
  return `<!doctype html><html><head><meta charset="utf-8"><title>${escaped}</title></head><body>${body}</body></html>`;
}

const isNote = (t: FileActionTarget) => !t.directory && !!t.stableId && isMarkdown(t.relPath);

async function copyRich(target: FileActionTarget): Promise<void> {
  try {
    const note = await noteHtml(target);
    await commands.editor_copy_rich_text({ html: note.html, text: note.text });
    notify("已复制为富文本，可以粘贴到邮件或文档中。");
  } catch (error) {
    notify(errorSentence(error), "error", "复制失败");
  }
}

async function exportBytes(format: string, name: string, bytes: Uint8Array): Promise<void> {
  const saved = await withProgress("正在导出…", () => commands.editor_export_document({ format, name, bytes: Array.from(bytes) }));
  if (saved) notify(`已导出“${name}”`);
}

async function exportNote(target: FileActionTarget, format: "html" | "markdown"): Promise<void> {
  try {
    const note = await noteHtml(target);
    const text = format === "html" ? standalone(note.title, note.html) : note.text;
    await exportBytes(format, `${note.title}.${format === "html" ? "html" : "md"}`, new TextEncoder().encode(text));
  } catch (error) {
    notify(errorSentence(error), "error", "导出没有完成");
  }
}

async function exportCopy(target: FileActionTarget): Promise<void> {
  try {
    const read = await commands.knowledge_vault_read_bytes({ recentId: target.recentId, stableId: target.stableId });
    await exportBytes(exportFormatOf(target.relPath)!, baseName(target.relPath), Uint8Array.from(read.bytes));
  } catch (error) {
    notify(errorSentence(error), "error", "导出没有完成");
  }
}

// A PDF is laid out and printed from the note's HTML by the program's
// conversion window; the save dialog is the conversion's own.
async function exportPdf(target: FileActionTarget): Promise<void> {
  try {
    const note = await noteHtml(target);
    const result = await withProgress("正在生成 PDF…", () =>
      tasks.exportConversion({ name: `${note.title}.html`, format: "html", text: standalone(note.title, note.html) }, "pdf"));
    if (result.status === "saved") notify(`已导出为 PDF：${result.path ?? ""}`);
  } catch (error) {
    notify(taskSentence(error), "error", "导出没有完成");
  }
}

// The print dialog prints the window's own page, so the page hands the
// printer the note alone (style.css hides the rest in print). The pages are
// laid out after the dialog has closed: the note stays, hidden on screen,
// until they are done or the next print replaces it.
async function printNote(target: FileActionTarget): Promise<void> {
  document.getElementById("print-sheet")?.remove();
  const sheet = document.createElement("article");
  sheet.id = "print-sheet";
  try {
    const note = await noteHtml(target);
    sheet.innerHTML = note.html;
    document.body.append(sheet);
    window.addEventListener("afterprint", () => sheet.remove(), { once: true });
    await commands.editor_print_document({ title: note.title, html: standalone(note.title, note.html) });
  } catch (error) {
    sheet.remove();
    notify(errorSentence(error), "error", "无法打印");
  }
}

export function installOutputActions(): void {
  registerFileAction({ id: "copy-rich", label: "复制为富文本", run: copyRich, when: isNote });
  registerFileAction({ id: "export-html", label: "导出为 HTML…", run: (t) => exportNote(t, "html"), when: isNote });
  registerFileAction({ id: "export-pdf", label: "导出为 PDF…", run: exportPdf, when: isNote });
  registerFileAction({ id: "export-markdown", label: "导出为 Markdown…", run: (t) => exportNote(t, "markdown"), when: isNote });
  registerFileAction({ id: "export-copy", label: "导出副本…", run: exportCopy, when: (t) => !t.directory && !!t.stableId && !isMarkdown(t.relPath) && exportFormatOf(t.relPath) !== null });
  registerFileAction({ id: "print", label: "打印…", run: printNote, when: isNote });
}
