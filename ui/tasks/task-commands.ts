// The document-task commands the panel calls, one typed wrapper each. The
// replies are the agent host's (passed through by the core) or the native
// save records; failures are CommandErrors whose message is the code.
import { call } from "../app/bridge";
import type { TaskEventsReply } from "./task-progress-model";
import type { CraftFile, TaskKind } from "./task-flow-model";
import type { RevisionPersistence, SaveReceipt } from "./pending-saves";

export interface TaskRecord {
  taskId: string;
  jobId: string | null;
  state: string;
  sourceCurrent?: boolean;
}

export interface InspectReply {
  format?: string;
  byteSize?: number;
  visualVerifier?: string;
}

export interface ConversionResult {
  status: "saved" | "cancelled";
  path?: string;
  bytes?: number;
  warnings: unknown;
}

export interface CraftReceipt {
  readerId: string;
  recentId: string;
  relPath: string;
}

export const tasks = {
  inspect: (sessionId: string) => call<InspectReply>("tabra_inspect", { sessionId }),
  templates: () => call<unknown>("tabra_templates", { action: "list" }),
  queryTemplate: (jobId: string) => call<unknown>("tabra_templates", { action: "query", jobId }),
  reviewTemplate: (jobId: string, revision: number, review: unknown) =>
    call<unknown>("tabra_templates", { action: "review", jobId, revision, review }),
  saveTemplate: (sessionId: string, jobId: string, revision: number) =>
    call<unknown>("tabra_templates", { action: "save", sessionId, jobId, revision }),
  begin: (sessionId: string, kind: TaskKind, assignments: unknown[], requestId: string, retryOfJobId?: string) =>
    call<TaskRecord>("tabra_begin", { sessionId, kind, assignments, requestId, ...(retryOfJobId ? { retryOfJobId } : {}) }),
  activeTask: (sessionId: string, runId: string) => call<{ task: TaskRecord | null }>("tabra_active_task", { sessionId, runId }),
  task: (sessionId: string, taskId: string) => call<TaskRecord>("tabra_task", { sessionId, taskId }),
  events: (taskId: string, afterSequence: number) => call<TaskEventsReply>("tabra_events", { taskId, afterSequence }),
  read: (jobId: string) => call<unknown>("tabra_read", { jobId }),
  choose: (jobId: string, revision: number, choice: unknown) => call<unknown>("tabra_choose", { jobId, revision, choice }),
  stage: (sessionId: string, jobId: string) => call<unknown>("tabra_stage", { sessionId, jobId }),
  resume: (sessionId: string, taskId: string) => call<TaskRecord>("tabra_resume", { sessionId, taskId }),
  cancel: (jobId: string) => call<unknown>("tabra_cancel", { jobId }),
  abort: (requestId: string) => call<unknown>("tabra_abort", { requestId }),
  save: (sessionId: string, jobId: string, reviewRevision: number, operationId: string) =>
    call<SaveReceipt | null>("tabra_save", { sessionId, jobId, reviewRevision, operationId }),
  saveStatus: (jobId: string, reviewRevision: number, operationId: string) =>
    call<{ receipt: SaveReceipt | null; status: string }>("tabra_save_status", { jobId, reviewRevision, operationId }),
  querySave: (jobId: string, operationId: string, openResult?: "opened" | "failed") =>
    call<SaveReceipt | null>("tabra_query_save", { jobId, operationId, ...(openResult ? { openResult } : {}) }),
  persistRevision: (sessionId: string, jobId: string, reviewRevision: number, operationId: string) =>
    call<RevisionPersistence | null>("tabra_persist_revision", { sessionId, jobId, reviewRevision, operationId }),
  queryRevisionPersistence: (sessionId: string, jobId: string, operationId: string) =>
    call<RevisionPersistence | null>("tabra_query_revision_persistence", { sessionId, jobId, operationId }),
  exportConversion: (source: unknown, target: string) => call<ConversionResult>("conversion_export", { source, target }),
  deliverCraft: (artifactId: string, revision: number, title: string, files: CraftFile[]) =>
    call<CraftReceipt>("craft_save_delivery", { command: { artifactId, revision, title, files } }),
};
