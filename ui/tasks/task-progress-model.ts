// A document task as the UI follows it: the events the core relays from the
// agent host, read by sequence, folded into one view state. Events arrive
// in pages after the last sequence seen; a page that repeats or skips back
// changes nothing.
import type { TaskEvent, TaskEventsReply } from "../app/wire/tasks";

export interface TaskProgress {
  taskId: string;
  jobId: string | null;
  state: string;
  lastSequence: number;
  length: number;
  failure: string | null;
  log: string[];
}

const TERMINAL = new Set(["completed", "failed", "cancelled", "aborted"]);

export function initialProgress(taskId: string, jobId: string | null = null): TaskProgress {
  return { taskId, jobId, state: "running", lastSequence: 0, length: 0, failure: null, log: [] };
}

export function isTerminal(progress: TaskProgress): boolean {
  return TERMINAL.has(progress.state);
}

const LABELS: Record<string, string> = {
  "task.started": "任务开始",
  "job.started": "开始处理",
  "job.permitted": "已获准处理文档",
  "job.issued": "已登记这次处理",
  "job.chosen": "已采用结果",
  "job.saveRecorded": "已记下保存结果",
  "job.settled": "已交还文档",
  "job.progress": "处理中",
  "job.completed": "已完成",
  "job.failed": "失败",
  "job.cancelled": "已取消",
  "task.resumed": "已继续",
  "task.aborted": "已中止",
};

// A step without a label of its own is still a sentence, never its key.
export function eventLabel(event: TaskEvent): string {
  return LABELS[event.kind] ?? "处理步骤";
}

export function foldEvents(progress: TaskProgress, reply: TaskEventsReply): TaskProgress {
  const next: TaskProgress = { ...progress, log: [...progress.log] };
  for (const event of [...reply.events].sort((a, b) => a.sequence - b.sequence)) {
    if (event.sequence <= next.lastSequence) continue;
    next.lastSequence = event.sequence;
    if (event.jobId) next.jobId = event.jobId;
    if (event.kind === "job.started") {
      next.length = 0;
      next.failure = null;
    }
    if (event.kind === "job.progress" && typeof event.payload?.length === "number") next.length = event.payload.length;
    if (event.kind === "job.failed" && typeof event.payload?.code === "string") next.failure = event.payload.code;
    if (event.kind !== "job.progress") next.log.push(eventLabel(event));
  }
  next.state = reply.state;
  return next;
}

export function progressText(progress: TaskProgress): string {
  if (progress.state === "running") return progress.length > 0 ? `处理中… 已生成 ${progress.length} 字` : "处理中…";
  if (progress.state === "failed") return `失败：${progress.failure ?? "未知原因"}`;
  return LABELS[`job.${progress.state}`] ?? LABELS[`task.${progress.state}`] ?? progress.state;
}
