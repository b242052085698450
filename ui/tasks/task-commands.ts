// The document-task commands the panel calls, one typed wrapper each. The
// replies are the agent host's (passed through by the core) or the native
// save records; failures are CommandErrors whose message is the code.
import { commands } from "../app/commands";
import type { TaskKind } from "./task-flow-model";
import type { CraftFile } from "../app/wire/tasks";

export const tasks = {
  inspect: (sessionId: string) => commands.tabra_inspect({ sessionId }),
  templates: () => commands.tabra_templates({ action: "list" }),
  queryTemplate: (jobId: string) => commands.tabra_templates({ action: "query", jobId }),
  reviewTemplate: (jobId: string, revision: number, review: unknown) =>
    commands.tabra_templates({ action: "review", jobId, revision, review }),
  saveTemplate: (sessionId: string, jobId: string, revision: number) =>
    commands.tabra_templates({ action: "save", sessionId, jobId, revision }),
  begin: (sessionId: string, kind: TaskKind, assignments: unknown[], requestId: string, retryOfJobId?: string) =>
    commands.tabra_begin({ sessionId, kind, assignments, requestId, ...(retryOfJobId ? { retryOfJobId } : {}) }),
  activeTask: (sessionId: string, runId: string) => commands.tabra_active_task({ sessionId, runId }),
  task: (sessionId: string, taskId: string) => commands.tabra_task({ sessionId, taskId }),
  events: (taskId: string, afterSequence: number) => commands.tabra_events({ taskId, afterSequence }),
  read: (jobId: string): Promise<unknown> => commands.tabra_read({ jobId }),
  choose: (jobId: string, revision: number, choice: unknown) => commands.tabra_choose({ jobId, revision, choice }),
  stage: (sessionId: string, jobId: string) => commands.tabra_stage({ sessionId, jobId }),
  resume: (sessionId: string, taskId: string) => commands.tabra_resume({ sessionId, taskId }),
  cancel: (jobId: string) => commands.tabra_cancel({ jobId }),
  abort: (requestId: string) => commands.tabra_abort({ requestId }),
  save: (sessionId: string, jobId: string, reviewRevision: number, operationId: string) =>
    commands.tabra_save({ sessionId, jobId, reviewRevision, operationId }),
  saveStatus: (jobId: string, reviewRevision: number, operationId: string) =>
    commands.tabra_save_status({ jobId, reviewRevision, operationId }),
  querySave: (jobId: string, operationId: string, openResult?: "opened" | "failed") =>
    commands.tabra_query_save({ jobId, operationId, ...(openResult ? { openResult } : {}) }),
  persistRevision: (sessionId: string, jobId: string, reviewRevision: number, operationId: string) =>
    commands.tabra_persist_revision({ sessionId, jobId, reviewRevision, operationId }),
  queryRevisionPersistence: (sessionId: string, jobId: string, operationId: string) =>
    commands.tabra_query_revision_persistence({ sessionId, jobId, operationId }),
  exportConversion: (source: unknown, target: string) => commands.conversion_export({ source, target }),
  deliverCraft: (artifactId: string, revision: number, title: string, files: CraftFile[]) =>
    commands.craft_save_delivery({ command: { artifactId, revision, title, files } }),
};
