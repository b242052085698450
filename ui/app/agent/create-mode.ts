// The panel's 创作 mode: the agent writes a new note from the person's
// request (with the conversation's context), the draft streams in, and
// nothing is written until the person has checked its text and its place;
// the note is then created beside the open one, never over an existing
// file, and the panel says where it went.
import { api } from "../api";
import { clear, h } from "../dom";
import type { PanelContext } from "../shell/workspaces";
import type { RunView } from "./conversation-model";
import { checkedName, createPrompt, draftOf, notePath, suggestedName } from "./create-model";
import { jobFailureSentence, modeSentence } from "./mode-sentences";

// What the conversation lends the mode: a run of its own and its updates.
export interface CreateRunner {
  // Starts a run with the text as the person's message; its id, or null
  // when it did not start (the runner has said why).
  run(text: string): Promise<string | null>;
  watch(runId: string, listener: (run: RunView) => void): () => void;
  cancel(runId: string): Promise<void>;
}

export interface CreateModeView {
  element: HTMLElement;
  noteChanged(): void;
}

export function mountCreateMode(container: HTMLElement, ctx: PanelContext, runner: CreateRunner): CreateModeView {
  const request = h("textarea", { class: "agent-field agent-create-request", rows: 3, placeholder: "说明要写一篇怎样的新笔记", "aria-label": "创作要求" }) as HTMLTextAreaElement;
  const write = h("button", { class: "btn btn-primary agent-create-start", onclick: () => void start() }, "开始创作");
  const stop = h("button", { class: "btn btn-ghost agent-create-stop", hidden: true, onclick: () => void halt() }, "停止");
  const draft = h("textarea", { class: "agent-field agent-create-draft", rows: 10, readonly: true, "aria-label": "草稿" }) as HTMLTextAreaElement;
  const name = h("input", { class: "agent-create-name", spellcheck: "false", "aria-label": "文件名" }) as HTMLInputElement;
  const where = h("span", { class: "muted agent-create-folder" });
  const save = h("button", { class: "btn btn-primary agent-create-save", onclick: () => void saveNote() }, "保存为新笔记");
  const discard = h("button", { class: "btn btn-ghost agent-create-discard", onclick: () => reset("已放弃这份草稿，没有保存任何文件。") }, "放弃");
  const confirm = h("div", { class: "agent-create-confirm", hidden: true },
    h("label", { class: "agent-create-place" }, "保存到 ", where, name), h("div", { class: "agent-compose-buttons" }, discard, save));
  const result = h("div", { class: "agent-create-result", hidden: true }, h("strong", {}, "草稿"), draft, confirm);
  const saved = h("div", { class: "agent-create-saved", hidden: true });
  const status = h("p", { class: "agent-status agent-create-status", role: "status" });
  const element = h("div", { class: "agent-create" },
    h("p", { class: "muted agent-mode-intro" }, "智能体根据你的要求写一篇新笔记；保存前请确认内容和位置。"),
    h("div", { class: "agent-create-form" }, request, h("div", { class: "agent-compose-buttons" }, stop, write)),
    result, saved, status);
  container.append(element);

  let runId: string | null = null;
  let release: (() => void) | null = null;
  let asked = "";

  const say = (text: string, kindOf: "info" | "error" = "info") => {
    status.textContent = text;
    status.dataset.kind = kindOf;
  };

  function drawFolder(): void {
    const path = notePath(ctx.document()?.relPath ?? null, "");
    where.textContent = path ? `${path}` : "知识库根目录 / ";
  }

  function reset(message: string): void {
    release?.();
    release = null;
    runId = null;
    result.hidden = true;
    confirm.hidden = true;
    draft.value = "";
    write.disabled = false;
    stop.hidden = true;
    element.dataset.state = "";
    say(message);
  }

  async function start(): Promise<void> {
    const text = request.value.trim();
    if (!text) {
      say("请先写下要创作的内容，例如“根据当前笔记写一份行动清单”。", "error");
      return;
    }
    reset("");
    saved.hidden = true;
    write.disabled = true;
    asked = text;
    const id = await runner.run(createPrompt(text));
    if (!id) {
      write.disabled = false;
      return;
    }
    runId = id;
    element.dataset.state = "running";
    stop.hidden = false;
    result.hidden = false;
    draft.readOnly = true;
    say("正在创作…");
    release = runner.watch(id, (run) => show(run));
  }

  function show(run: RunView): void {
    if (run.runId !== runId) return;
    if (run.state === "running" || run.state === "awaiting_approval" || run.state === "cancelling") {
      draft.value = run.text;
      return;
    }
    release?.();
    release = null;
    stop.hidden = true;
    write.disabled = false;
    element.dataset.state = run.state;
    if (run.state !== "completed") {
      result.hidden = true;
      say(run.state === "cancelled" ? "已停止，没有保存任何文件。可以修改要求后重新开始。" : jobFailureSentence(run.code), run.state === "cancelled" ? "info" : "error");
      return;
    }
    const text = draftOf(run.text);
    if (!text.trim()) {
      result.hidden = true;
      say(modeSentence("empty_result"), "error");
      return;
    }
    draft.value = text;
    draft.readOnly = false;
    name.value = suggestedName(text, asked);
    drawFolder();
    confirm.hidden = false;
    say("草稿已完成。可以直接修改草稿和文件名，确认后点“保存为新笔记”。");
  }

  async function halt(): Promise<void> {
    if (!runId) return;
    try {
      await runner.cancel(runId);
      say("正在停止…");
    } catch (error) {
      say(modeSentence(error), "error");
    }
  }

  async function saveNote(): Promise<void> {
    const doc = ctx.document();
    if (!doc) {
      say(modeSentence("no_vault"), "error");
      return;
    }
    const file = checkedName(name.value);
    if (!file) {
      say(modeSentence("invalid_name"), "error");
      return;
    }
    save.disabled = true;
    try {
      const relPath = notePath(doc.relPath, file);
      // Exclusive: a note of that name already there is refused, never replaced.
      const created = await api.create(doc.recentId, relPath, draft.value);
      // The note is created and said so below; a host that misses it reads the tree on its next change.
      await ctx.noteCreated?.(created.relPath).catch(() => {});
      clear(saved);
      saved.append(h("span", {}, `已保存为新笔记“${created.relPath}”。`),
        h("button", { class: "btn btn-ghost agent-create-open", onclick: () => void ctx.openPath(created.relPath) }, "打开"));
      saved.hidden = false;
      saved.dataset.path = created.relPath;
      reset("");
    } catch (error) {
      say(modeSentence(error), "error");
    } finally {
      save.disabled = false;
    }
  }

  drawFolder();
  return { element, noteChanged: () => drawFolder() };
}
