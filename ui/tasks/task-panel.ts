// The document-task panel: starts a task (a built-in kind or a saved
// template) on one document, follows its progress, shows the result as
// changes against the document, lets the person take it (choose, then
// stage), resume a task that stopped, and save the result as a copy beside
// the document or as a new revision; exports the document converted to
// another format, keeps the result as a craft in the craft library, and
// finds the saves of this document whose end the person has not seen and
// settles them with the save queries.
import "./task-panel.css";
import { clear, h } from "../app/dom";
import { browserStorage } from "../app/drafts";
import { applyHunks, diffHunks, type Hunk } from "./edit-review-model";
import { foldEvents, initialProgress, isTerminal, type TaskProgress } from "./task-progress-model";
import { tasks } from "./task-commands";
import {
  actionsFor, afterProgress, choiceFor, CONVERSION_TARGETS, conversionSource, craftFiles, idleFlow, phaseText, readJob, readTemplates,
  TASK_KINDS, templateName, verdictText, withJob,
  type Flow, type TaskKind, type TaskTemplate,
} from "./task-flow-model";
import {
  outcomeOpen, PendingSaves, persistenceAnswer, receiptAnswer, settleSave, storageKeys,
  type PendingSave, type SaveAnswer, type SaveMode,
} from "./pending-saves";
import { failureCodeOf, jobFailureText, taskSentence } from "./task-sentences";
import { VerifierIndicator, verifierText } from "./verifier-indicator";
import type { TaskSource } from "./task-source";

const POLL_MS = 300;
const RETRY_MS = 2000;
// Failures of the events read after which the task may still answer.
const TRANSIENT = new Set(["host_unavailable", "outcome_unknown", "resource_limit", "tabra_host_unavailable"]);
const TEMPLATE_PREFIX = "template:";

// Module-local: the one store of kept saves, made on first use; every panel reaches it through pendingStore.
let store: PendingSaves | null = null;
function pendingStore(): PendingSaves {
  if (!store) {
    const storage = browserStorage();
    store = new PendingSaves(storage, storageKeys(storage as Storage | null));
  }
  return store;
}

export interface TaskPanelView {
  element: HTMLElement;
  dispose(): Promise<void>;
}

const PDF_SOURCE_SENTENCE = "PDF 不能直接交给文档任务。请在下方“导出为”选 Word 或 Markdown，点“转换并导出…”把它的文字另存为一份文档，打开那份文档后再开始任务。";

export function mountTaskPanel(container: HTMLElement, source: TaskSource): TaskPanelView {
  const saves = pendingStore();
  let flow: Flow = idleFlow();
  let progress: TaskProgress | null = null;
  let templates: TaskTemplate[] = [];
  let busy = false;
  // The changes under review and the ones the person keeps.
  let review_: { before: string; hunks: Hunk[]; kept: Set<number> } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;
  // The last job begun here: a proofread begins as its retry.
  let lastJobId: string | null = null;

  const kindSelect = h("select", { class: "task-kind", "aria-label": "任务" }) as HTMLSelectElement;
  const request = h("textarea", { class: "task-field task-request", rows: 2, placeholder: "补充要求（可不填）", "aria-label": "任务要求" }) as HTMLTextAreaElement;
  const startButton = h("button", { class: "btn btn-primary task-start", onclick: () => void start() }, "开始任务");
  const cancelButton = h("button", { class: "btn btn-ghost task-cancel", hidden: true, onclick: () => void cancel() }, "取消");
  const resumeButton = h("button", { class: "btn btn-ghost task-resume", hidden: true, onclick: () => void resume() }, "继续任务");
  const target = h("p", { class: "muted task-target" });
  const verifier = h("span", { class: "task-verifier muted" });
  const verdict = h("p", { class: "task-verdict muted" });
  const pending = h("div", { class: "task-pending", hidden: true });
  const progressLine = h("p", { class: "task-progress-line", role: "status" });
  const log = h("ol", { class: "task-log" });
  const changes = h("div", { class: "task-changes" });
  const chooseButton = h("button", { class: "btn btn-primary task-choose", onclick: () => void choose() }, "采用结果");
  const saveCopyButton = h("button", { class: "btn btn-primary task-save-copy", onclick: () => void save("copy") }, "另存为副本");
  const saveRevisionButton = h("button", { class: "btn btn-ghost task-save-revision", onclick: () => void save("revision") }, "保存为修订");
  const templateButton = h("button", { class: "btn btn-ghost task-save-template", onclick: () => void saveTemplate() }, "存为模板");
  const craftButton = h("button", { class: "btn btn-ghost task-craft", onclick: () => void deliverCraft() }, "存入作品库");
  const review = h("div", { class: "task-review", hidden: true },
    h("div", { class: "task-review-head" }, h("strong", {}, "结果与修改")), changes,
    h("div", { class: "task-buttons" }, chooseButton, saveCopyButton, saveRevisionButton),
    h("div", { class: "task-buttons" }, templateButton, craftButton),
    verdict,
    h("p", { class: "muted task-save-hint" }, "“另存为副本”把结果放在文档旁边，原文档不变；“保存为修订”只写入由任务生成的副本。"));
  const targetSelect = h("select", { class: "task-convert-target", "aria-label": "导出格式" },
    ...CONVERSION_TARGETS.map((t) => h("option", { value: t.target }, t.label))) as HTMLSelectElement;
  const exportButton = h("button", { class: "btn btn-ghost task-export", onclick: () => void exportConversion() }, "转换并导出…");
  const status = h("p", { class: "task-status", role: "status" });
  const element = h("section", { class: "task-panel", "data-phase": "idle" },
    h("p", { class: "muted task-intro" }, "让智能体在这份文档上完成一项任务；结果经你确认后才会保存，原文档不会被覆盖。"),
    h("div", { class: "task-head" }, target, verifier),
    pending,
    h("div", { class: "task-form" }, kindSelect, request, h("div", { class: "task-buttons" }, resumeButton, cancelButton, startButton)),
    progressLine, log, review,
    h("div", { class: "task-convert" }, h("span", { class: "muted" }, "导出为"), targetSelect, exportButton),
    status);
  container.append(element);
  target.textContent = `文档：${source.title}`;

  const say = (text: string, kind: "info" | "error" = "info") => {
    status.textContent = text;
    status.dataset.kind = kind;
  };
  const fail = (error: unknown) => say(taskSentence(error), "error");
  // One step of the person's at a time: the buttons wait while it runs, and
  // a refusal becomes a sentence.
  async function step(run: () => Promise<void>): Promise<void> {
    busy = true;
    draw();
    try {
      await run();
    } catch (error) {
      fail(error);
    } finally {
      busy = false;
      draw();
    }
  }

  function draw(): void {
    const a = actionsFor(flow, busy);
    element.dataset.phase = flow.phase;
    startButton.disabled = !a.start;
    kindSelect.disabled = busy || flow.phase === "running" || flow.phase === "opening" || flow.phase === "reading";
    request.disabled = kindSelect.disabled;
    cancelButton.hidden = !a.cancel;
    resumeButton.hidden = !a.resume;
    chooseButton.hidden = flow.phase !== "review";
    chooseButton.disabled = !a.choose;
    saveCopyButton.disabled = !a.save;
    saveRevisionButton.disabled = !a.saveRevision;
    saveRevisionButton.hidden = (flow.job?.kind ?? flow.kind) !== "revision";
    templateButton.disabled = !a.saveTemplate;
    craftButton.disabled = !a.deliverCraft;
    exportButton.disabled = !a.exportConversion;
    review.hidden = !(flow.phase === "review" || flow.phase === "accepted");
    progressLine.textContent = phaseText(flow, progress?.length ?? 0);
  }

  function drawKinds(): void {
    const chosen = kindSelect.value;
    clear(kindSelect);
    for (const k of TASK_KINDS) kindSelect.append(h("option", { value: k.kind, title: k.hint }, k.label));
    if (templates.length > 0)
      kindSelect.append(h("optgroup", { label: "模板" }, ...templates.map((t) => h("option", { value: TEMPLATE_PREFIX + t.templateId }, t.label))));
    if (chosen && [...kindSelect.options].some((o) => o.value === chosen)) kindSelect.value = chosen;
  }

  async function loadTemplates(): Promise<void> {
    try {
      templates = readTemplates(await tasks.templates());
    } catch {
      // Without the host's templates the built-in kinds still work.
      templates = [];
    }
    drawKinds();
  }

  // Whether the verifier window that checks results is up, as the core
  // learns it when it inspects the document as a task source.
  const indicator = new VerifierIndicator((state) => {
    verifier.textContent = verifierText(state);
    verifier.dataset.state = state;
    verifier.dataset.ready = String(state === "ready");
  }, (error) => {
    if (flow.phase === "idle") fail(error);
  });
  const inspect = (sessionId: string) => indicator.ask(() => tasks.inspect(sessionId));
  // Asked as the panel opens, from the document as it is on disk: a PDF
  // opens no task session, and a session that cannot open yet is for the
  // task to report.
  async function inspectOnOpen(): Promise<void> {
    if (source.format === "pdf") return;
    // No session means no task to report on opening; starting a task asks again and says why.
    const sessionId = await source.session(false).catch(() => null);
    if (sessionId && !disposed) await inspect(sessionId);
  }

  // ---- a task ----

  function chosenKind(): { kind: TaskKind; assignments: unknown[] } {
    const value = kindSelect.value;
    const instruction = request.value.trim();
    const asked: unknown[] = instruction ? [instruction] : [];
    if (value.startsWith(TEMPLATE_PREFIX)) {
      const t = templates.find((x) => TEMPLATE_PREFIX + x.templateId === value);
      if (t) return { kind: t.kind as TaskKind, assignments: [...t.assignments, ...asked] };
    }
    return { kind: (TASK_KINDS.find((k) => k.kind === value)?.kind ?? "revision"), assignments: asked };
  }

  async function start(): Promise<void> {
    stopPolling();
    // A task works on Markdown and Word files only; a PDF's text reaches one
    // through the conversion export below.
    if (source.format === "pdf") {
      say(PDF_SOURCE_SENTENCE, "error");
      return;
    }
    const { kind, assignments } = chosenKind();
    const retryOf = kind === "proofread" ? lastJobId : null;
    if (kind === "proofread" && !retryOf) {
      fail("proofread_agent_entry_required");
      return;
    }
    flow = { ...idleFlow(kind), phase: "opening", requestId: crypto.randomUUID() };
    progress = null;
    clear(log);
    clear(changes);
    say("");
    draw();
    const mine = flow;
    try {
      const sessionId = await source.session();
      void inspect(sessionId);
      // A task of this document still running (begun before a reload) is followed, not doubled.
      const active = await tasks.activeTask(sessionId, mine.requestId!).catch(() => ({ task: null }));
      const task = active.task ?? (await tasks.begin(sessionId, kind, assignments, mine.requestId!, retryOf ?? undefined));
      if (typeof task.jobId === "string") lastJobId = task.jobId;
      if (flow !== mine) return;
      flow = { ...flow, phase: "running", taskId: task.taskId };
      progress = initialProgress(task.taskId, task.jobId);
      if (active.task) say("这份文档已有一项任务在进行，下面显示它的进度。");
      draw();
      void poll();
    } catch (error) {
      if (flow !== mine) return;
      flow = { ...idleFlow(kind) };
      draw();
      fail(failureCodeOf(error) === "cancelled" ? "cancelled" : error);
    }
  }

  function stopPolling(): void {
    if (timer) clearTimeout(timer);
    timer = null;
  }

  async function poll(): Promise<void> {
    if (disposed || !progress || !flow.taskId) return;
    const mine = flow;
    try {
      const reply = await tasks.events(flow.taskId, progress.lastSequence);
      if (flow.taskId !== mine.taskId) return;
      const before = progress.log.length;
      progress = foldEvents(progress, reply);
      for (const line of progress.log.slice(before)) log.append(h("li", {}, line));
    } catch (error) {
      fail(error);
      const code = failureCodeOf(error);
      if (disposed || flow.taskId !== mine.taskId) return;
      // The host answered but no longer knows the task: nothing more will come.
      if (!TRANSIENT.has(code)) {
        flow = { ...flow, phase: "ended", failure: code };
        draw();
        return;
      }
      timer = setTimeout(() => void poll(), RETRY_MS);
      return;
    }
    if (disposed || flow.taskId !== mine.taskId || !progress) return;
    flow = afterProgress(flow, progress.state, progress.jobId, progress.failure);
    draw();
    if (!isTerminal(progress)) {
      timer = setTimeout(() => void poll(), POLL_MS);
      return;
    }
    if (flow.phase === "reading" && progress.jobId) await showResult(progress.jobId);
    else if (flow.phase === "ended") say(flow.failure === "cancelled" || flow.failure === "aborted" ? taskSentence("cancelled") : jobFailureText(progress.failure), flow.failure === "cancelled" ? "info" : "error");
  }

  // The completed job's result read, then shown for review all at once.
  async function showResult(jobId: string): Promise<void> {
    const mine = flow;
    try {
      const job = readJob(await tasks.read(jobId));
      if (!job) throw "protocol_error";
      // Whether the document is still the one the task read.
      const sessionId = await source.session();
      // best effort: the result is read above; only the changed-source warning needs the task, and it is left out.
      const task = await tasks.task(sessionId, mine.taskId!).catch(() => null);
      const before = await source.text();
      if (flow !== mine) return;
      flow = { ...withJob(flow, job), sourceChanged: task?.sourceCurrent === false };
      drawChanges(before, job.text);
      draw();
      say(flow.sourceChanged ? taskSentence("reader_file_changed") : job.text.trim() === "" ? "任务没有给出内容。请换一种要求再试一次。" : "请查看结果。满意时点“采用结果”，再选择保存方式。");
    } catch (error) {
      if (flow !== mine) return;
      // Nothing to choose: the person may start again.
      flow = { ...flow, phase: "review" };
      fail(error);
      draw();
    }
  }

  function drawChanges(before: string | null, after: string): void {
    clear(changes);
    review_ = null;
    verdict.textContent = "";
    if (before === null) {
      changes.append(h("pre", { class: "task-result-text" }, after));
      return;
    }
    const hunks = diffHunks(before, after);
    if (hunks.length === 0) {
      changes.append(h("p", { class: "muted" }, "结果和原文相同，没有修改。"));
      return;
    }
    const state = { before, hunks, kept: new Set(hunks.map((_, i) => i)) };
    review_ = state;
    const count = h("p", { class: "muted task-change-count" });
    const recount = () => (count.textContent = `共 ${hunks.length} 处修改，保留 ${state.kept.size} 处`);
    const lines = (text: string[], cls: string, mark: string) => text.map((line) => h("div", { class: cls }, `${mark} ${line.replace(/\r$/, "")}`));
    changes.append(count, h("ol", { class: "task-hunks" }, ...hunks.map((hunk, i) =>
      h("li", { class: "task-hunk", "data-hunk": String(i) },
        h("label", { class: "task-hunk-head" },
          h("input", { type: "checkbox", class: "task-keep", checked: true, "aria-label": `保留第 ${i + 1} 处修改`, onchange: (ev: Event) => {
            if ((ev.target as HTMLInputElement).checked) state.kept.add(i);
            else state.kept.delete(i);
            recount();
          } }),
          h("span", { class: "muted" }, `第 ${hunk.start + 1} 行`)),
        h("div", { class: "task-diff" }, ...lines(hunk.removed, "task-del", "−"), ...lines(hunk.added, "task-ins", "+"))))));
    recount();
  }

  async function cancel(): Promise<void> {
    const requestId = flow.requestId;
    const jobId = progress?.jobId ?? flow.job?.jobId ?? null;
    cancelButton.disabled = true;
    try {
      // The request id names the task before its begin has answered too.
      if (jobId) await tasks.cancel(jobId);
      else if (requestId) await tasks.abort(requestId);
      say("正在取消…");
      if (flow.phase === "opening") {
        flow = idleFlow(flow.kind);
        draw();
      }
    } catch (error) {
      fail(error);
    } finally {
      cancelButton.disabled = false;
    }
  }

  async function resume(): Promise<void> {
    const taskId = flow.taskId;
    if (!taskId) return;
    await step(async () => {
      const sessionId = await source.session();
      const task = await tasks.resume(sessionId, taskId);
      flow = { ...flow, phase: "running", job: null, failure: null, taskId: task.taskId };
      progress = { ...(progress ?? initialProgress(task.taskId)), state: "running" };
      say("任务已继续。");
      void poll();
    });
  }

  // The person takes the result: the choice goes to the host, which raises
  // the review revision, and the result is staged for saving.
  async function choose(): Promise<void> {
    const job = flow.job;
    if (!job) return;
    await step(async () => {
      const r = review_;
      const choice = choiceFor(r?.before ?? null, job.text, r?.kept.size ?? 0, r?.hunks.length ?? 0, () => applyHunks(r!.before, r!.hunks, r!.kept));
      const chosen = readJob(await tasks.choose(job.jobId, job.revision, choice));
      for (const box of changes.querySelectorAll<HTMLInputElement>(".task-keep")) box.disabled = true;
      const sessionId = await source.session();
      const staged = readJob(await tasks.stage(sessionId, job.jobId)) ?? chosen;
      flow = { ...flow, phase: "accepted", job: { ...job, ...(staged ?? {}), text: staged?.text ?? (typeof choice.text === "string" ? choice.text : job.text) } };
      say("结果已采用。请选择保存方式。");
    });
  }

  // ---- saving, and the saves whose end was not seen ----

  async function save(mode: SaveMode): Promise<void> {
    const job = flow.job;
    if (!job) return;
    const record: PendingSave = {
      operationId: crypto.randomUUID(), jobId: job.jobId, reviewRevision: job.revision, kind: job.kind ?? flow.kind,
      mode, document: source.key, title: source.title, startedAt: Date.now(), settled: null, output: null, outputId: null, confirmed: false,
    };
    saves.put(record);
    busy = true;
    draw();
    say("正在保存…");
    try {
      const sessionId = await source.session();
      const answer: SaveAnswer = mode === "revision"
        ? persistenceAnswer(await tasks.persistRevision(sessionId, job.jobId, job.revision, record.operationId), source.title)
        : receiptAnswer(await tasks.save(sessionId, job.jobId, job.revision, record.operationId), source.title);
      showAnswer(record, answer);
      if (answer.kind === "ended" && answer.saved) {
        await source.saved();
        // Written in place: the document on disk is now the result, which
        // the open view shows; that change is this save's own, not one to warn of.
        if (answer.inPlace) {
          flow = { ...flow, savedInPlace: true };
          // best effort: the save is done; the view reads the file again on its next change.
          await source.rewritten().catch(() => {});
        }
      }
      await showVerdict(job.jobId);
    } catch (error) {
      const code = failureCodeOf(error);
      if (outcomeOpen(code)) {
        say(taskSentence(error), "error");
        drawPending();
      } else {
        // Refused before anything was written: nothing to settle.
        saves.remove(record.operationId);
        fail(error);
        if (code === "tabra_verification_failed") await showVerdict(job.jobId);
      }
    } finally {
      busy = false;
      draw();
    }
  }

  // What the verifier found of the result the save finalized.
  async function showVerdict(jobId: string): Promise<void> {
    // No report is shown when the verifier's record cannot be read; the save itself stands.
    const record = await tasks.read(jobId).catch(() => null);
    const text = record && typeof record === "object" ? verdictText((record as Record<string, unknown>).visualReport) : null;
    verdict.textContent = text ?? "";
  }

  function showAnswer(record: PendingSave, answer: SaveAnswer): void {
    if (answer.kind === "ended") saves.settle(record.operationId, answer.text, answer.output ?? null, false, answer.outputId ?? null);
    say(answer.text, answer.kind === "ended" && !answer.saved ? "error" : "info");
    drawPending();
  }

  // A save's end, asked of the core.
  function settle(record: PendingSave): Promise<SaveAnswer> {
    return settleSave(record, {
      revision: async () => tasks.queryRevisionPersistence(await source.session(), record.jobId, record.operationId),
      receipt: () => tasks.querySave(record.jobId, record.operationId),
      status: () => tasks.saveStatus(record.jobId, record.reviewRevision, record.operationId),
    });
  }

  function drawPending(): void {
    clear(pending);
    const list = saves.forDocument(source.key);
    pending.hidden = list.length === 0;
    if (list.length === 0) return;
    pending.append(h("strong", {}, "保存记录"));
    for (const record of list) {
      const text = h("span", { class: "task-pending-text" }, record.settled ?? "这次保存的结果还没有确认。");
      const row = h("div", { class: "task-pending-row", "data-operation": record.operationId, "data-settled": String(record.settled !== null) }, text);
      row.append(h("button", { class: "btn btn-ghost task-pending-query", onclick: () => void query(record.operationId, row, text) }, "查看保存结果"));
      if (opensOutput(record)) row.append(openButton(record.operationId));
      row.append(h("button", { class: "btn btn-ghost task-pending-dismiss", onclick: () => dismiss(record.operationId) }, record.settled ? "知道了" : "不再显示"));
      pending.append(row);
    }
  }

  const opensOutput = (record: PendingSave | null) => Boolean(record?.output && source.opens({ name: record.output, id: record.outputId }));
  const openButton = (operationId: string) =>
    h("button", { class: "btn btn-ghost task-pending-open", onclick: () => void openOutput(operationId) }, "打开");

  async function query(operationId: string, row: HTMLElement, text: HTMLElement): Promise<void> {
    const record = saves.get(operationId);
    if (!record) return;
    row.dataset.querying = "true";
    try {
      const answer = await settle(record);
      const settled = answer.kind === "ended" ? saves.settle(record.operationId, answer.text, answer.output ?? null, true, answer.outputId ?? null) : null;
      text.textContent = answer.text;
      row.dataset.settled = String(answer.kind === "ended");
      row.dataset.kind = answer.kind === "ended" && !answer.saved ? "error" : "info";
      // A save found settled only now (after a restart) offers its output as one that answered at once does.
      if (opensOutput(settled) && !row.querySelector(".task-pending-open")) {
        const dismissButton = row.querySelector(".task-pending-dismiss");
        if (dismissButton) {
          dismissButton.before(openButton(operationId));
          dismissButton.textContent = "知道了";
        }
      }
      if (answer.kind === "ended" && answer.saved) await source.saved();
    } catch (error) {
      text.textContent = taskSentence(error);
      row.dataset.kind = "error";
    } finally {
      row.dataset.querying = "false";
      row.dataset.asked = "true";
    }
  }

  // The person opens the saved output; the agent host hears whether it opened.
  async function openOutput(operationId: string): Promise<void> {
    const record = saves.get(operationId);
    if (!record?.output) return;
    const output = { name: record.output, id: record.outputId };
    if (!source.opens(output)) return;
    let opened = true;
    try {
      await source.open(output);
    } catch (error) {
      opened = false;
      fail(error);
    }
    // best effort: the person has seen the outcome; the host only notes whether the output opened.
    if (record.kind !== "revision") await tasks.querySave(record.jobId, record.operationId, opened ? "opened" : "failed").catch(() => {});
    if (opened) dismiss(operationId);
  }

  function dismiss(operationId: string): void {
    saves.remove(operationId);
    drawPending();
  }

  // Saves of this document whose end no query has checked yet (the answer
  // was lost, or the program stopped before the person acted on it) are
  // asked at once: that settles them and tells the agent host again.
  async function settleLeftOpen(): Promise<void> {
    drawPending();
    for (const record of saves.forDocument(source.key)) {
      if (record.confirmed) continue;
      const row = pending.querySelector<HTMLElement>(`.task-pending-row[data-operation="${record.operationId}"]`);
      const text = row?.querySelector<HTMLElement>(".task-pending-text");
      if (row && text) await query(record.operationId, row, text);
    }
  }

  // ---- templates, crafts, conversion ----

  async function saveTemplate(): Promise<void> {
    const job = flow.job;
    if (!job) return;
    await step(async () => {
      const sessionId = await source.session();
      // The review names the template in the person's words.
      await tasks.reviewTemplate(job.jobId, job.revision, { name: templateName(job.kind ?? flow.kind, request.value, source.title) });
      await tasks.saveTemplate(sessionId, job.jobId, job.revision);
      // The template is saved; only the sentence below is shorter without the record.
      const known = await tasks.queryTemplate(job.jobId).catch(() => null);
      await loadTemplates();
      say(known && typeof known === "object" && (known as Record<string, unknown>).template ? "已存为模板。下次可以在任务列表的“模板”中选择它。" : "已存为模板。");
    });
  }

  async function deliverCraft(): Promise<void> {
    const job = flow.job;
    if (!job) return;
    await step(async () => {
      const title = source.title.replace(/\.[^.]+$/, "");
      const receipt = await tasks.deliverCraft(job.jobId, job.revision, title, craftFiles(title, job.text));
      say(`已存入作品库：${receipt.relPath}`);
      status.dataset.craft = receipt.relPath;
    });
  }

  async function exportConversion(): Promise<void> {
    exportButton.dataset.state = "working";
    say("正在转换…");
    await step(async () => {
      // A PDF is read for its text only; it opens no task session.
      if (source.format !== "pdf") await source.session();
      const job = flow.phase === "review" || flow.phase === "accepted" ? flow.job : null;
      const text = await source.text();
      const converted = conversionSource(source.title, source.format, text, text === null ? await source.base64() : null,
        job ? { text: job.text, format: job.format } : null);
      if (!converted) throw "reader_format_unsupported";
      const result = await tasks.exportConversion(converted, targetSelect.value);
      if (result.status === "cancelled") say("已取消导出，没有写入文件。");
      else say(`已导出到 ${result.path ?? ""}（${result.bytes ?? 0} 字节）。`);
    });
    exportButton.dataset.state = "done";
  }

  drawKinds();
  draw();
  void loadTemplates();
  void settleLeftOpen();
  void inspectOnOpen();

  return {
    element,
    async dispose() {
      disposed = true;
      stopPolling();
      element.remove();
      await source.release();
    },
  };
}
