// The annotations of a whole document as the reader's right column lists
// them, and the note that "导出批注到笔记" writes from them: each excerpt
// with a link back to its page of the source.
import { anchorPage, replies } from "./records-model";
import type { AnnotationRecord } from "../wire/reader";
import { pageLink, quoted, type ExportSource } from "../source-links";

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
