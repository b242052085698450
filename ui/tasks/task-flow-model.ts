// One document task as the panel holds it: which step it is at, what the
// agent host answered of its task and job, and so which buttons make sense.
// Pure: the view feeds it the host's records and draws what it says.
import type { CraftFile } from "../app/wire/tasks";

export type TaskKind = "revision" | "format" | "proofread";

export const TASK_KINDS: { kind: TaskKind; label: string; hint: string }[] = [
  { kind: "revision", label: "改写", hint: "改写文字，让它更清楚" },
  { kind: "format", label: "整理格式", hint: "整理标题、段落和列表" },
  { kind: "proofread", label: "校对", hint: "改正错字、标点和语病；先在这份文档上完成一次改写或整理格式" },
];

export type Phase =
  | "idle" // no task yet
  | "opening" // the document is opened as a task source, the task begun
  | "running" // the job works; progress comes in
  | "reading" // the job ended with a result, which the panel is reading
  | "review" // the result is shown: the person looks at it
  | "accepted" // the person chose the result; it is staged for saving
  | "ended"; // failed, cancelled or aborted: may be resumed

export interface JobView {
  jobId: string;
  state: string;
  text: string;
  revision: number;
  kind: string | null;
  code: string | null;
  staged: boolean;
  // The format the result is saved in ("md", "docx").
  format: string | null;
}

export interface TaskTemplate {
  templateId: string;
  jobId: string | null;
  kind: string;
  label: string;
  // The person's words the template begins its tasks with.
  assignments: string[];
}

export interface Flow {
  phase: Phase;
  kind: TaskKind;
  taskId: string | null;
  requestId: string | null;
  job: JobView | null;
  failure: string | null;
  // The source changed since the task read it (from the task record).
  sourceChanged: boolean;
  // This result was written into the document itself: the change on disk
  // is the panel's own, and the result is spent.
  savedInPlace: boolean;
}

export function idleFlow(kind: TaskKind = "revision"): Flow {
  return { phase: "idle", kind, taskId: null, requestId: null, job: null, failure: null, sourceChanged: false, savedInPlace: false };
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isSafeInteger(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

// The host's job record: the review revision may sit in "review".
export function readJob(record: unknown): JobView | null {
  if (!record || typeof record !== "object") return null;
  const r = record as Record<string, unknown>;
  const jobId = str(r.jobId);
  const review = r.review && typeof r.review === "object" ? (r.review as Record<string, unknown>) : null;
  const revision = num(review?.revision) ?? num(r.revision);
  if (!jobId || revision === null || revision < 1) return null;
  return {
    jobId,
    state: str(r.state) ?? str(r.phase) ?? "",
    text: str(r.text) ?? "",
    revision,
    kind: str(r.kind),
    code: str(r.code),
    staged: r.staged === true,
    format: str(r.format),
  };
}

export function readTemplates(reply: unknown): TaskTemplate[] {
  const list = reply && typeof reply === "object" ? (reply as Record<string, unknown>).templates : null;
  if (!Array.isArray(list)) return [];
  const out: TaskTemplate[] = [];
  for (const t of list) {
    if (!t || typeof t !== "object") continue;
    const r = t as Record<string, unknown>;
    const templateId = str(r.templateId);
    const kind = str(r.kind);
    if (!templateId || !kind || !TASK_KINDS.some((k) => k.kind === kind)) continue;
    const named = str(r.name) ?? str(r.title);
    const base = TASK_KINDS.find((k) => k.kind === kind)!.label;
    const assignments = Array.isArray(r.assignments) ? r.assignments.filter((a): a is string => typeof a === "string") : [];
    out.push({ templateId, jobId: str(r.jobId), kind, label: named ? `${named}（${base}）` : `${base}模板 ${templateId.slice(0, 8)}`, assignments });
  }
  return out;
}

const TERMINAL_FAILED = new Set(["failed", "cancelled", "aborted"]);

// The task's state as its events report it. A completed job is reviewed
// only once its result is read (withJob): until then there is nothing to
// choose, and a click on the choice would be lost.
export function afterProgress(flow: Flow, state: string, jobId: string | null, failure: string | null): Flow {
  if (state === "running") return { ...flow, phase: "running", failure: null };
  if (state === "completed") return { ...flow, phase: jobId ? "reading" : "review", failure: null };
  if (TERMINAL_FAILED.has(state)) return { ...flow, phase: "ended", failure: state === "failed" ? failure ?? "" : state, job: jobId && flow.job?.jobId !== jobId ? null : flow.job };
  return flow;
}

export function withJob(flow: Flow, job: JobView): Flow {
  const phase = flow.phase === "reading" ? "review" : job.staged && flow.phase === "accepted" ? "accepted" : flow.phase;
  return { ...flow, job, phase };
}

export interface Actions {
  start: boolean;
  cancel: boolean;
  resume: boolean;
  choose: boolean;
  save: boolean;
  // An in-place revision: only for the "revision" kind.
  saveRevision: boolean;
  saveTemplate: boolean;
  exportConversion: boolean;
  deliverCraft: boolean;
}

export function actionsFor(flow: Flow, busy: boolean): Actions {
  const hasResult = !!flow.job && flow.job.text.trim() !== "";
  const idle = !busy;
  const kind = flow.job?.kind ?? flow.kind;
  const open = !flow.sourceChanged && !flow.savedInPlace;
  return {
    start: idle && (flow.phase === "idle" || flow.phase === "ended" || flow.phase === "review" || flow.phase === "accepted"),
    cancel: flow.phase === "running" || flow.phase === "opening",
    resume: idle && flow.phase === "ended" && !!flow.taskId && flow.failure !== "aborted",
    choose: idle && flow.phase === "review" && hasResult && open,
    save: idle && flow.phase === "accepted" && hasResult && open,
    saveRevision: idle && flow.phase === "accepted" && hasResult && open && kind === "revision",
    saveTemplate: idle && (flow.phase === "review" || flow.phase === "accepted") && !!flow.job,
    exportConversion: idle,
    deliverCraft: idle && (flow.phase === "review" || flow.phase === "accepted") && hasResult,
  };
}

export function phaseText(flow: Flow, length: number): string {
  switch (flow.phase) {
    case "idle":
      return "";
    case "opening":
      return "正在准备…";
    case "running":
      return length > 0 ? `正在处理… 已生成 ${length} 字` : "正在处理…";
    case "reading":
      return "任务完成，正在读取结果…";
    case "review":
      return flow.sourceChanged ? "任务完成，但文档在此期间被改过：这份结果不能再保存。" : "任务完成。请查看结果，满意后点“采用结果”。";
    case "accepted":
      if (flow.savedInPlace) return "结果已写入文档，成为它的新修订。";
      return flow.sourceChanged ? "文档已经改变，这份结果不能再保存。如需继续修改，请重新开始任务。" : "结果已采用，可以保存。";
    case "ended":
      return flow.failure === "cancelled" || flow.failure === "aborted" ? "任务已取消。" : "任务没有完成。";
  }
}

// ---- the craft bundle: the result as a small web page with its Markdown ----

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

// The entry page comes last, as the delivery requires.
export function craftFiles(title: string, text: string): CraftFile[] {
  const encode = (s: string) => Array.from(new TextEncoder().encode(s));
  const page = `<!doctype html>\n<html lang="zh"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title></head>\n<body><pre style="white-space:pre-wrap;font:16px/1.7 sans-serif">${escapeHtml(text)}</pre></body></html>\n`;
  return [
    { name: "result.md", bytes: encode(text) },
    { name: "index.html", bytes: encode(page) },
  ];
}

export const CONVERSION_TARGETS: { target: "docx" | "pdf" | "html" | "md"; label: string }[] = [
  { target: "docx", label: "Word（.docx）" },
  { target: "pdf", label: "PDF" },
  { target: "html", label: "网页（.html）" },
  { target: "md", label: "Markdown（.md）" },
];

// The name a template is saved under: the kind and the person's request.
export function templateName(kind: string, request: string, title: string): string {
  const base = TASK_KINDS.find((k) => k.kind === kind)?.label ?? "任务";
  const words = request.trim().replace(/\s+/g, " ");
  return `${base}：${(words || title).slice(0, 40)}`;
}

// What the person chose of the result: all of it, or the text with only
// the changes they kept (the host puts it in the result's place).
export function choiceFor(before: string | null, after: string, kept: number, total: number, applied: () => string): Record<string, unknown> {
  if (before === null || kept === total) return { accept: true };
  return { accept: true, text: kept === 0 ? before : applied() };
}

// What the conversion export is given: the task's result while one is under
// review, else the document itself; text where it is text, else its bytes.
export function conversionSource(name: string, format: string, text: string | null, base64: string | null, result: { text: string; format: string | null } | null): Record<string, unknown> | null {
  if (result && result.text.trim() !== "") return { name, format: result.format === "md" ? "md" : "txt", text: result.text };
  if (text !== null) return { name, format: format === "md" ? "md" : "txt", text };
  if (base64 !== null && (format === "docx" || format === "html")) return { name, format, base64 };
  return null;
}

// The verifier's verdict on a finalized result, from the job's report.
export function verdictText(report: unknown): string | null {
  if (!report || typeof report !== "object") return null;
  const r = report as Record<string, unknown>;
  const which = r.verifier === "markdown-structure-v1" ? "结构检查" : r.verifier === "ostrel-docx-render-v1" ? "版面核验" : "核验";
  if (r.status === "pass") {
    const pages = typeof r.pages === "number" ? `，共 ${r.pages} 页` : "";
    return `${which}：通过${pages}`;
  }
  return `${which}：未通过`;
}
