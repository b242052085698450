// The panel's 编辑 mode: the agent reworks the open note as a document
// task. The note is saved and opened as a task source at the version the
// page holds; the task's progress is read by sequence until its job ends
// (cancellable all along); the result comes back as changes against the
// note, each applied only when the person keeps it ticked, and written with
// the version the task started from, so a note changed meanwhile is never
// overwritten. The result may instead be saved as a copy beside the note.
import "./agent-modes.css";
import { api } from "../api";
import type { DocumentContent } from "../wire/vault";
import { commands } from "../commands";
import { clear, h } from "../dom";
import type { PanelContext, PanelDocument } from "../shell/workspaces";
import { applyHunks, diffHunks, type Hunk } from "../../tasks/edit-review-model";
import { foldEvents, initialProgress, isTerminal, type TaskProgress } from "../../tasks/task-progress-model";
import { needsStatus, savedText, statusText } from "../../tasks/task-save-model";
import { failureCode } from "./agent-api";
import { jobFailureSentence, modeSentence } from "./mode-sentences";
import type { JobRecord } from "../wire/agent";

const POLL_MS = 300;

export const EDIT_KINDS: { kind: "revision" | "format"; label: string; hint: string }[] = [
  { kind: "revision", label: "改写", hint: "改写文字，让它更清楚" },
  { kind: "format", label: "整理结构", hint: "整理标题、段落和列表" },
];

interface TaskRecord {
  taskId: string;
  jobId: string | null;
  state: string;
}

// Where one edit stands: the note it works on, at the version it read.
interface Edit {
  doc: PanelDocument;
  name: string;
  source: DocumentContent;
  sessionId: string | null;
  requestId: string;
  task: TaskRecord | null;
  progress: TaskProgress | null;
  cancelled: boolean;
}

export interface EditModeView {
  element: HTMLElement;
  noteChanged(): void;
}

export function mountEditMode(container: HTMLElement, ctx: PanelContext): EditModeView {
  const kind = h("select", { class: "agent-edit-kind", "aria-label": "编辑方式" },
    ...EDIT_KINDS.map((k) => h("option", { value: k.kind, title: k.hint }, k.label))) as HTMLSelectElement;
  const request = h("textarea", { class: "agent-field agent-edit-request", rows: 3, placeholder: "说明要怎样修改当前笔记（可不填）", "aria-label": "编辑要求" }) as HTMLTextAreaElement;
  const start = h("button", { class: "btn btn-primary agent-edit-start", onclick: () => void begin() }, "开始编辑");
  const cancel = h("button", { class: "btn btn-ghost agent-edit-cancel", hidden: true, onclick: () => void stop() }, "取消");
  const target = h("p", { class: "muted agent-edit-target" });
  const progressLine = h("p", { class: "agent-edit-progress", role: "status" });
  const log = h("ol", { class: "agent-edit-log" });
  const review = h("div", { class: "agent-edit-review", hidden: true });
  const status = h("p", { class: "agent-status agent-edit-status", role: "status" });
  const element = h("div", { class: "agent-edit" },
    h("p", { class: "muted agent-mode-intro" }, "智能体在当前笔记上工作，给出具体修改；你逐条确认后才会写入笔记。"),
    target,
    h("div", { class: "agent-edit-form" }, kind, request, h("div", { class: "agent-compose-buttons" }, cancel, start)),
    progressLine, log, review, status);
  container.append(element);

  let edit: Edit | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const say = (text: string, kindOf: "info" | "error" = "info") => {
    status.textContent = text;
    status.dataset.kind = kindOf;
  };
  const nameOf = (doc: PanelDocument) => doc.relPath.split("/").pop() || doc.relPath;

  function drawTarget(): void {
    const doc = edit?.doc ?? ctx.document();
    target.textContent = doc ? `当前笔记：${nameOf(doc)}` : "没有打开的笔记。请先在知识库中打开一篇笔记。";
    element.dataset.state = edit ? (edit.progress?.state ?? "starting") : "";
  }

  function busy(on: boolean): void {
    start.disabled = on;
    kind.disabled = on;
    request.disabled = on;
    cancel.hidden = !on;
  }

  async function releaseSession(e: Edit): Promise<void> {
    if (!e.sessionId) return;
    const id = e.sessionId;
    e.sessionId = null;
    // best effort: the session only lends bytes to read; one the release misses is held longer, nothing written rides on it.
    await commands.release_reader_pdf({ sessionId: id }).catch(() => {});
  }

  function closeReview(): void {
    clear(review);
    review.hidden = true;
  }

  async function begin(): Promise<void> {
    const doc = ctx.document();
    if (!doc) {
      say(modeSentence("no_document"), "error");
      return;
    }
    if (edit) await finish();
    closeReview();
    clear(log);
    progressLine.textContent = "正在准备…";
    say("");
    busy(true);
    const e: Edit = { doc, name: nameOf(doc), source: undefined as unknown as DocumentContent, sessionId: null, requestId: crypto.randomUUID(), task: null, progress: null, cancelled: false };
    edit = e;
    drawTarget();
    try {
      // The task reads the note from disk: what the editor holds is saved first.
      await ctx.flush();
      e.source = await api.read(doc.recentId, doc.stableId);
      const selection = await commands.knowledge_vault_open_tabra({
        recentId: doc.recentId, stableId: doc.stableId,
        sourceVersion: e.source.objectRef?.revisionHint ?? "", contentDigest: e.source.hash,
      });
      e.sessionId = selection.sessionId;
      if (e.cancelled) throw "cancelled";
      // An edit of this note still running (begun before a reload) is followed, not doubled.
      const active = await commands.tabra_active_task({ sessionId: e.sessionId, runId: e.requestId }).catch(() => ({ task: null }));
      const instruction = request.value.trim();
      e.task = active.task ?? await commands.tabra_begin({
        sessionId: e.sessionId, kind: kind.value, assignments: instruction ? [instruction] : [], requestId: e.requestId,
      });
      e.progress = initialProgress(e.task.taskId, e.task.jobId);
      if (active.task) say("这篇笔记已有一项编辑在进行，下面显示它的进度。");
      void poll(e);
    } catch (error) {
      if (edit === e) {
        busy(false);
        progressLine.textContent = "";
        say(modeSentence(e.cancelled ? "cancelled" : error), e.cancelled ? "info" : "error");
        await releaseSession(e);
        edit = null;
        drawTarget();
      }
    }
  }

  async function poll(e: Edit): Promise<void> {
    if (edit !== e || !e.task || !e.progress) return;
    try {
      const reply = await commands.tabra_events({ taskId: e.task.taskId, afterSequence: e.progress.lastSequence });
      const before = e.progress.log.length;
      e.progress = foldEvents(e.progress, reply);
      for (const line of e.progress.log.slice(before)) log.append(h("li", {}, line));
    } catch (error) {
      say(modeSentence(error), "error");
    }
    if (edit !== e) return;
    const p = e.progress;
    progressLine.textContent = p.state === "running" ? (p.length > 0 ? `正在修改… 已生成 ${p.length} 字` : "正在修改…") : "";
    drawTarget();
    if (!isTerminal(p)) {
      timer = setTimeout(() => void poll(e), POLL_MS);
      return;
    }
    busy(false);
    if (p.state === "completed" && p.jobId) await showReview(e, p.jobId);
    else {
      say(p.state === "failed" ? jobFailureSentence(p.failure) : modeSentence("cancelled"), p.state === "failed" ? "error" : "info");
      await finish();
    }
  }

  async function stop(): Promise<void> {
    const e = edit;
    if (!e) return;
    e.cancelled = true;
    cancel.disabled = true;
    try {
      // The request id names the task before its begin has answered too.
      await commands.tabra_abort({ requestId: e.requestId });
      say("正在取消…");
    } catch (error) {
      say(modeSentence(error), "error");
    } finally {
      cancel.disabled = false;
    }
  }

  async function showReview(e: Edit, jobId: string): Promise<void> {
    let job: JobRecord;
    try {
      job = await commands.tabra_read({ jobId });
    } catch (error) {
      say(modeSentence(error), "error");
      await finish();
      return;
    }
    if (edit !== e) return;
    if (!job.text.trim()) {
      say(modeSentence("empty_result"), "error");
      await finish();
      return;
    }
    const hunks = diffHunks(e.source.text, job.text);
    if (hunks.length === 0) {
      say(modeSentence("no_changes"));
      await finish();
      return;
    }
    const accepted = new Set(hunks.map((_, i) => i));
    clear(review);
    review.hidden = false;
    const count = h("span", { class: "muted agent-edit-count" });
    const recount = () => { count.textContent = `共 ${hunks.length} 处修改，已选 ${accepted.size} 处`; };
    const list = h("ol", { class: "agent-edit-hunks" }, ...hunks.map((hunk, i) => hunkRow(hunk, i, accepted, recount)));
    const apply = h("button", { class: "btn btn-primary agent-edit-apply", onclick: () => void applyTo(e, hunks, accepted, apply) }, "应用所选修改");
    const discard = h("button", { class: "btn btn-ghost agent-edit-discard", onclick: () => void (async () => { closeReview(); say("已放弃这次修改，笔记没有改变。"); await finish(); })() }, "放弃");
    const saveBar = h("div", { class: "agent-edit-save" });
    review.append(h("div", { class: "agent-edit-review-head" }, h("strong", {}, "查看修改"), count), list,
      h("div", { class: "agent-edit-review-buttons" }, apply, discard), saveBar,
      h("p", { class: "muted" }, "“保存结果”会把完整结果另存为笔记旁边的副本，原笔记不变。"));
    recount();
    if (e.sessionId) saveBar.append(saveButton(e.sessionId, job));
    say("请查看每一处修改：勾选要保留的，再点“应用所选修改”。");
  }

  // "保存结果": the whole result as a copy beside the note. One operation id
  // per attempt of the person, so a retry after a lost answer is the same
  // save; an answer that leaves the outcome open is asked again by status.
  function saveButton(sessionId: string, job: JobRecord): HTMLElement {
    const where = h("span", { class: "task-save-where" });
    let operationId: string | null = null;
    const button = h("button", { class: "btn btn-ghost agent-edit-save-result", onclick: () => void (async () => {
      button.disabled = true;
      operationId ??= crypto.randomUUID();
      try {
        const receipt = await commands.tabra_save({ sessionId, jobId: job.jobId, reviewRevision: job.revision, operationId });
        where.textContent = savedText(receipt);
        where.dataset.kind = receipt?.status === "committed" ? "info" : "error";
      } catch (error) {
        const code = failureCode(error);
        where.textContent = modeSentence(error);
        where.dataset.kind = "error";
        if (needsStatus(code)) {
          try {
            where.textContent = statusText(await commands.tabra_save_status({ jobId: job.jobId, reviewRevision: job.revision, operationId }));
          } catch {
            // The first answer stays shown.
          }
        } else operationId = null;
      } finally {
        button.disabled = false;
      }
    })() }, "保存结果") as HTMLButtonElement;
    return h("div", { class: "task-save" }, button, where);
  }

  function hunkRow(hunk: Hunk, index: number, accepted: Set<number>, recount: () => void): HTMLElement {
    const box = h("input", { type: "checkbox", class: "agent-edit-keep", checked: true, "aria-label": `保留第 ${index + 1} 处修改`,
      onchange: (ev: Event) => {
        if ((ev.target as HTMLInputElement).checked) accepted.add(index);
        else accepted.delete(index);
        recount();
      } });
    const lines = (text: string[], cls: string, mark: string) => text.map((line) => h("div", { class: cls }, `${mark} ${line.replace(/\r$/, "")}`));
    return h("li", { class: "agent-edit-hunk", "data-hunk": String(index) },
      h("label", { class: "agent-edit-hunk-head" }, box, h("span", { class: "muted" }, `第 ${hunk.start + 1} 行`)),
      h("div", { class: "agent-edit-diff" }, ...lines(hunk.removed, "agent-edit-del", "−"), ...lines(hunk.added, "agent-edit-ins", "+")));
  }

  async function applyTo(e: Edit, hunks: Hunk[], accepted: Set<number>, button: HTMLButtonElement): Promise<void> {
    if (accepted.size === 0) {
      say(modeSentence("nothing_accepted"), "error");
      return;
    }
    button.disabled = true;
    try {
      // Edits typed meanwhile reach the disk first, so the version check sees them.
      await ctx.flush();
      const text = applyHunks(e.source.text, hunks, accepted);
      // The text before the change is kept as a version first; a note
      // changed meanwhile fails this too and then the write below.
      const kept = await commands.knowledge_vault_checkpoint_version({ recentId: e.doc.recentId, stableId: e.doc.stableId, expectedHash: e.source.hash, source: "manual" })
        .then(() => true, () => false);
      const outcome = await api.write(e.doc.recentId, e.doc.stableId, text, e.source.hash);
      if (outcome.outcome === "conflict") {
        // The editor shows what the note holds now.
        // The conflict sentence below is said either way; a failed reload keeps the editor's text.
        if (ctx.document()?.stableId === e.doc.stableId) await ctx.reload().catch(() => {});
        say("笔记在此期间被你或其他程序改过，Ostrel 没有覆盖它。请查看笔记的最新内容，再重新开始编辑。", "error");
        button.disabled = false;
        return;
      }
      if (ctx.document()?.stableId === e.doc.stableId) await ctx.reload();
      closeReview();
      say(`已把 ${accepted.size} 处修改写入“${e.name}”。${kept ? "修改前的内容保留在版本记录中，可以在“版本”中找回。" : ""}`);
      await finish();
    } catch (error) {
      say(modeSentence(error), "error");
      button.disabled = false;
    }
  }

  async function finish(): Promise<void> {
    if (timer) clearTimeout(timer);
    timer = null;
    const e = edit;
    edit = null;
    busy(false);
    progressLine.textContent = "";
    if (e) await releaseSession(e);
    drawTarget();
  }

  drawTarget();
  return {
    element,
    noteChanged: () => drawTarget(),
  };
}
