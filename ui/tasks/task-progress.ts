// The progress of one document task, with a button that cancels its job,
// and the consents the agent asks of the user before it acts on a
// document: each shown until it is approved or declined here.
import { on } from "../app/bridge";
import { commands } from "../app/commands";
import { notify } from "../app/dom";
import { errorSentence } from "../app/errors";
import { foldEvents, initialProgress, isTerminal, progressText } from "./task-progress-model";
import type { Consent } from "../app/wire/tasks";

const POLL_MS = 500;

export interface TaskHandle {
  taskId: string;
  jobId?: string | null;
}

export function mountTaskProgress(container: HTMLElement, task: TaskHandle): () => void {
  let progress = initialProgress(task.taskId, task.jobId ?? null);
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const root = document.createElement("div");
  root.className = "task-progress";
  const status = document.createElement("span");
  status.className = "task-progress-status";
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.textContent = "取消";
  const log = document.createElement("ol");
  log.className = "task-progress-log";
  root.append(status, cancel, log);
  container.append(root);

  const render = () => {
    status.textContent = progressText(progress);
    cancel.disabled = isTerminal(progress) || !progress.jobId;
    log.replaceChildren(...progress.log.map((line) => Object.assign(document.createElement("li"), { textContent: line })));
  };

  const poll = async () => {
    try {
      const reply = await commands.tabra_events({ taskId: task.taskId, afterSequence: progress.lastSequence });
      progress = foldEvents(progress, reply);
    } catch (error) {
      status.textContent = `无法读取任务进度：${(error as Error).message}`;
    }
    render();
    if (!stopped && !isTerminal(progress)) timer = setTimeout(poll, POLL_MS);
  };

  cancel.addEventListener("click", async () => {
    if (!progress.jobId) return;
    cancel.disabled = true;
    try {
      await commands.tabra_cancel({ jobId: progress.jobId });
    } catch (error) {
      status.textContent = `取消失败：${(error as Error).message}`;
    }
    void poll();
  });

  render();
  void poll();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    root.remove();
  };
}

export function mountTaskConsents(container: HTMLElement): () => void {
  const list = document.createElement("div");
  list.className = "task-consents";
  container.append(list);
  const shown = new Set<string>();
  const show = (consent: Consent) => {
    if (shown.has(consent.consentId)) return;
    shown.add(consent.consentId);
    const row = document.createElement("div");
    row.className = "task-consent";
    const text = document.createElement("span");
    text.textContent = `助手请求修改「${consent.title}」`;
    const answer = (approved: boolean) => async () => {
      row.remove();
      try {
        await commands.tabra_answer_consent({ consentId: consent.consentId, approved });
      } catch {
        // Already answered or expired: nothing waits for it any more.
      }
    };
    const approve = Object.assign(document.createElement("button"), { type: "button", textContent: "允许" });
    const decline = Object.assign(document.createElement("button"), { type: "button", textContent: "拒绝" });
    approve.addEventListener("click", answer(true));
    decline.addEventListener("click", answer(false));
    row.append(text, approve, decline);
    list.append(row);
  };
  const off = on<Consent>("tabra:consent", show);
  // A consent asked before this view opened waits for an answer: one that cannot be read is said.
  void commands.tabra_pending_consents().then((pending) => pending.forEach(show)).catch((error: unknown) => notify(errorSentence(error), "error"));
  return () => {
    off();
    list.remove();
  };
}
