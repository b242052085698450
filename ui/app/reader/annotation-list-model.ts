// The annotations of a whole document as the reader's right column lists
// them, and the note that "导出批注到笔记" writes from them: each excerpt
// with a link back to its page of the source.
import { anchorPage, replies } from "../reader-records/records-model";
import type { AnnotationRecord } from "../wire/reader";

export interface ListedAnnotation {
  record: AnnotationRecord;
  page: number;
}

// Live threads in reading order: by page, then as they were made.
export function annotationList(records: AnnotationRecord[]): ListedAnnotation[] {
  return records
    .filter((r) => r.status !== "deleted")
    .map((record) => ({ record, page: anchorPage(record) }))
    .sort((a, b) => a.page - b.page || a.record.createdAt.localeCompare(b.record.createdAt) || a.record.annotationId.localeCompare(b.record.annotationId));
}

export const MARK_LABELS: Record<string, string> = {
  highlight: "高亮",
  underline: "下划线",
  strikethrough: "删除线",
  annotation: "批注",
};

export interface ExportSource {
  title: string;
  // Where the note links to: a vault-relative path for a file of the vault
  // the note goes into, else the file's full path.
  target: string;
  inVault: boolean;
  // A file outside the vaults: its address as the core gives it
  // (reader_file_capabilities), the only well-formed link to it.
  fileUrl?: string;
}

// A path as the path of a URL: each name percent-encoded, so a space, "#",
// "?", "(" or ")" in a name neither ends the Markdown link nor starts the
// URL's fragment.
export function encodedPath(path: string): string {
  return path
    .split("/")
    .map((name) => encodeURIComponent(name).replace(/[()!'*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`))
    .join("/");
}

// Where a link to the source leads: a vault file by its path inside the
// vault (so the link follows the file there), others as a file URL.
export function sourceHref(source: ExportSource): string {
  if (source.inVault) return encodedPath(source.target);
  if (source.fileUrl) return source.fileUrl;
  return `file://${encodedPath(source.target.startsWith("/") ? source.target : `/${source.target}`)}`;
}

// A link to a page of the source.
export function pageLink(source: ExportSource, page: number): string {
  return `[第 ${page} 页](${sourceHref(source)}#page=${page})`;
}

// Markdown keeps a quote a quote only when every line starts with ">".
export function quoted(text: string): string {
  return text
    .trim()
    .split(/\r?\n/)
    .map((line) => `> ${line}`.trimEnd())
    .join("\n");
}

export function exportMarkdown(source: ExportSource, items: ListedAnnotation[], exportedAt: Date): string {
  const lines: string[] = [
    "---",
    `title: ${JSON.stringify(`${source.title} 的批注`)}`,
    "type: note",
    `source: ${JSON.stringify(source.target)}`,
    `exported: ${JSON.stringify(exportedAt.toISOString())}`,
    "---",
    "",
    `# ${source.title} 的批注`,
    "",
  ];
  let page = 0;
  for (const { record, page: at } of items) {
    if (at !== page) {
      page = at;
      lines.push(`## 第 ${at} 页`, "");
    }
    if (record.selectedText.trim()) lines.push(quoted(record.selectedText), "");
    const label = MARK_LABELS[record.mark] ?? record.mark;
    lines.push(`${label} · ${pageLink(source, at)}`, "");
    if (record.body.trim()) lines.push(record.body.trim(), "");
    for (const reply of replies(record)) lines.push(`- ${reply.author}：${reply.body}`);
    if (replies(record).length) lines.push("");
  }
  if (items.length === 0) lines.push("这份资料还没有批注。", "");
  return lines.join("\n");
}

// The name of the exported note beside others of the same name: "x 的批注",
// then "x 的批注 2", "x 的批注 3"…
export function exportName(title: string, attempt: number): string {
  const stem = title.replace(/[\\/:*?"<>|\u0000-\u001f]/g, " ").trim() || "资料";
  return attempt <= 1 ? `${stem} 的批注.md` : `${stem} 的批注 ${attempt}.md`;
}
