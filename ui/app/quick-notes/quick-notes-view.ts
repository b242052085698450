// The 随手记 workspace: write an idea and press Enter; the list shows the
// open vault's captures newest first, found by words, tagged, marked 已处理,
// moved into a note or deleted (to the trash). What is being written is a
// draft the runtime keeps (quick-note-drafts.ts); drafts a reload or a
// stopped window left behind are listed above, to preview, continue or
// clean up.
import "./quick-notes.css";
import { api } from "../api";
import type { TreeNode } from "../wire/vault";
import type { NoteAccess } from "../note-access";
import { failureText } from "../app-common";
import { clear, confirmDialog, h, notify, promptDialog } from "../dom";
import { noteFileName, stem } from "../paths";
import { registerWorkspace } from "../shell/workspaces";
import { CommandError } from "../bridge";
import { errorSentence } from "../errors";
import { cleanUpDrafts, DraftBinding, listDrafts, previewDraft, type DraftSummary } from "./quick-note-drafts";
import { appendedText, CAPTURE_FOLDER, captureName, captureParts, captureText, parseCapture, shownCaptures, type Capture } from "./capture-model";

interface View {
  notes: NoteAccess;
  input: HTMLTextAreaElement;
  search: HTMLInputElement;
  withDone: HTMLInputElement;
  list: HTMLElement;
  status: HTMLElement;
  all: Capture[];
  picked: Set<string>;
  vault: string | null;
  draft: DraftBinding;
  drafts: HTMLElement;
}

function newDraft(v: Pick<View, "notes" | "status">): DraftBinding {
  return new DraftBinding(() => v.notes.vault() ?? null, (error) => {
    v.status.textContent = `随手记草稿没有保存到运行环境：${errorSentence(error)}`;
  });
}

export function installQuickNotes(notes: NoteAccess): void {
  registerWorkspace("notes", (container) => {
    const v = mount(notes, container);
    void load(v);
    return { shown: () => void load(v) };
  });
}

function mount(notes: NoteAccess, container: HTMLElement): View {
  const input = h("textarea", { id: "capture-input", class: "capture-input", rows: "3", placeholder: "记下一个想法、一段摘录或一个链接…（回车保存，Shift+回车换行）", "aria-label": "新的记录" }) as HTMLTextAreaElement;
  const search = h("input", { id: "capture-search", class: "text-input", type: "search", placeholder: "搜索记录", "aria-label": "搜索记录", spellcheck: "false" }) as HTMLInputElement;
  const withDone = h("input", { id: "capture-with-done", type: "checkbox" }) as HTMLInputElement;
  const list = h("div", { id: "capture-list", class: "capture-list", role: "list" });
  const status = h("div", { class: "capture-status muted", role: "status" });
  const drafts = h("div", { id: "capture-drafts", class: "capture-drafts", hidden: true });
  const v: View = { notes, input, search, withDone, list, status, all: [], picked: new Set(), vault: null, drafts, draft: newDraft({ notes, status }) };
  input.addEventListener("input", () => {
    if (input.value.trim() === "") void v.draft.close("discarded");
    else v.draft.changed(input.value);
  });
  const moveButton = h("button", { id: "capture-move", class: "btn", onclick: () => void moveToNote(v, v.all.filter((c) => v.picked.has(c.stableId))) }, "把选中的移到笔记");
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      void capture(v);
    }
  });
  search.addEventListener("input", () => render(v));
  withDone.addEventListener("change", () => render(v));
  container.append(
    h("div", { class: "capture-ws" },
      h("h2", {}, "随手记"),
      h("p", { class: "muted" }, `还没想好放在哪里的内容先记在这里，保存为当前知识库“${CAPTURE_FOLDER}”文件夹中的笔记。`),
      input,
      drafts,
      h("div", { class: "capture-bar" }, search, h("label", { class: "capture-toggle" }, withDone, "显示已处理"), moveButton),
      status,
      list),
  );
  return v;
}

async function load(v: View): Promise<void> {
  const vault = v.notes.vault();
  v.vault = vault ?? null;
  v.picked.clear();
  if (!vault) {
    v.all = [];
    v.status.textContent = "先在知识库中打开一个知识库，随手记会保存在那里。";
    render(v);
    return;
  }
  let nodes: TreeNode[] = [];
  try {
    // No folder yet: nothing captured in this vault.
    const root = await api.list(vault, "");
    if (root.some((n) => n.directory && n.relPath === CAPTURE_FOLDER)) nodes = await api.list(vault, CAPTURE_FOLDER);
  } catch (error) {
    notify(failureText(error), "error", "无法读取随手记");
  }
  const notes = nodes.filter((n) => !n.directory && n.objectRef && n.name.endsWith(".md"));
  // A note that cannot be read stays in the vault; the list leaves it out until it reads again.
  const read = await Promise.all(notes.map((n) => api.read(vault, n.objectRef!.stableId).then((c) => parseCapture(n.relPath, n.objectRef!.stableId, c.text)).catch(() => null)));
  if (v.notes.vault() !== vault) return;
  v.all = read.filter((c): c is Capture => c !== null);
  v.status.textContent = "";
  render(v);
  await loadDrafts(v, vault);
}

// The drafts of this vault the runtime still keeps, apart from the box's own.
async function loadDrafts(v: View, vault: string): Promise<void> {
  let drafts: DraftSummary[];
  try {
    drafts = (await listDrafts(vault)).filter((d) => d.captureId !== v.draft.noteId);
  } catch (error) {
    v.drafts.hidden = false;
    v.drafts.replaceChildren(h("p", { class: "capture-drafts-error" }, `无法读取未保存的草稿：${errorSentence(error)}`));
    return;
  }
  if (v.notes.vault() !== vault) return;
  v.drafts.hidden = drafts.length === 0;
  const cleanUp = async (ids: string[]) => {
    try {
      await cleanUpDrafts(ids);
    } catch (error) {
      notify(errorSentence(error), "error", "草稿没有清理");
    }
    await loadDrafts(v, vault);
  };
  v.drafts.replaceChildren(
    h("div", { class: "capture-drafts-head" },
      h("span", {}, `未保存的草稿（${drafts.length}）`),
      h("button", { class: "btn btn-ghost capture-drafts-clean-all", onclick: () => void cleanUp(drafts.map((d) => d.captureId)) }, "全部清理")),
    ...drafts.map((d) => {
      const shown = h("div", { class: "capture-draft-preview", hidden: true });
      return h("div", { class: "capture-draft", "data-capture": d.captureId },
        h("div", { class: "capture-draft-main" },
          h("div", { class: "capture-draft-text" }, d.preview),
          h("div", { class: "capture-meta" }, new Date(d.updatedAt).toLocaleString("zh-CN", { hour12: false }))),
        h("div", { class: "capture-actions" },
          h("button", { class: "btn btn-ghost", "data-action": "preview", onclick: () => void (async () => {
            if (!shown.hidden) return void (shown.hidden = true);
            try {
              const p = await previewDraft(d.captureId);
              shown.replaceChildren(h("pre", { class: "capture-draft-full" }, p.text), h("div", { class: "capture-meta" }, `${p.lines} 行 · ${p.bytes} 字节`));
            } catch (error) {
              shown.replaceChildren(h("p", { class: "capture-drafts-error" }, errorSentence(error)));
            }
            shown.hidden = false;
          })() }, "预览"),
          h("button", { class: "btn btn-ghost", "data-action": "resume", onclick: () => void (async () => {
            try {
              const text = await v.draft.resume(d.captureId);
              v.input.value = text;
              v.input.focus();
            } catch (error) {
              notify(errorSentence(error), "error", "草稿没有打开");
            }
            await loadDrafts(v, vault);
          })() }, "继续编辑"),
          h("button", { class: "btn btn-ghost", "data-action": "clean", onclick: () => void cleanUp([d.captureId]) }, "清理")),
        shown);
    }));
}

function render(v: View): void {
  const shown = shownCaptures(v.all, v.search.value, v.withDone.checked);
  clear(v.list);
  if (shown.length === 0) {
    v.list.append(h("div", { class: "results-empty" }, v.all.length === 0 ? "还没有记录。在上面输入内容，按回车保存。" : "没有符合条件的记录。"));
    return;
  }
  for (const c of shown) {
    const check = h("input", { type: "checkbox", class: "capture-pick", "aria-label": "选择这条记录" }) as HTMLInputElement;
    check.checked = v.picked.has(c.stableId);
    check.addEventListener("change", () => (check.checked ? v.picked.add(c.stableId) : v.picked.delete(c.stableId)));
    v.list.append(
      h("div", { class: `capture-item${c.done ? " done" : ""}`, role: "listitem", "data-path": c.relPath },
        check,
        h("div", { class: "capture-main" },
          h("div", { class: "capture-text" }, ...captureParts(c.text).map((part) =>
            "href" in part
              ? h("a", { class: "capture-link", href: "#", title: part.href, "data-href": part.href, onclick: (e: Event) => {
                  e.preventDefault();
                  void follow(v, part.href);
                } }, part.label)
              : part.text)),
          h("div", { class: "capture-meta" },
            h("span", { class: "capture-time" }, c.at ? new Date(c.at).toLocaleString("zh-CN", { hour12: false }) : stem(c.relPath)),
            ...c.tags.map((t) => h("span", { class: "capture-tag" }, `#${t}`)),
            c.done ? h("span", { class: "capture-done" }, "已处理") : null)),
        h("div", { class: "capture-actions" },
          h("button", { class: "btn btn-ghost", "data-action": "tag", onclick: () => void tag(v, c) }, "加标签"),
          h("button", { class: "btn btn-ghost", "data-action": "done", onclick: () => void rewrite(v, c, { ...c, done: !c.done }) }, c.done ? "标为未处理" : "标记为已处理"),
          h("button", { class: "btn btn-ghost", "data-action": "move", onclick: () => void moveToNote(v, [c]) }, "移到笔记"),
          h("button", { class: "btn btn-ghost", "data-action": "delete", onclick: () => void remove(v, [c], true) }, "删除"))),
    );
  }
}

// A capture's link followed as a note's is: a file in the reader (at its
// page), a note in the editor, a web page in the browser. Loaded when
// used: the link module reaches the reader, which files its passages here.
async function follow(v: View, href: string): Promise<void> {
  const { followHref } = await import("../panels/links");
  await followHref({
    vault: () => v.notes.vault(),
    noteFolder: () => CAPTURE_FOLDER,
    documents: () => v.notes.documents(),
    open: (doc) => v.notes.open(doc),
    created: () => v.notes.reloadTree(),
  }, href);
}

async function capture(v: View): Promise<void> {
  const text = v.input.value.trim();
  const vault = v.notes.vault();
  if (text === "" || !vault) return;
  // Out of the box at once: keys typed while it is saved start the next
  // idea, in a draft of their own.
  v.input.value = "";
  const finishing = v.draft;
  v.draft = newDraft(v);
  try {
    await addCapture(vault, text, new Set(v.all.map((c) => c.relPath.slice(CAPTURE_FOLDER.length + 1))));
  } catch (error) {
    // The text goes back into the box, before anything typed since, to try again.
    v.input.value = v.input.value ? `${text}\n${v.input.value}` : text;
    v.draft.changed(v.input.value);
    void finishing.close("discarded");
    notify(failureText(error), "error", "记录没有保存");
    return;
  }
  // In the vault now: the draft ends.
  await finishing.close("saved");
  await afterChange(v);
}

// Saves `text` as a new capture of the vault; the names already taken are
// read from the folder when the caller does not know them. A name taken
// meanwhile moves on to the next one.
export async function addCapture(recentId: string, text: string, known?: ReadonlySet<string>): Promise<string> {
  await ensureFolder(recentId);
  const taken = new Set(known ?? (await api.list(recentId, CAPTURE_FOLDER)).map((n) => n.name));
  for (;;) {
    const name = captureName(new Date(), taken);
    try {
      const created = await api.create(recentId, `${CAPTURE_FOLDER}/${name}`, captureText({ text, tags: [], done: false }));
      return created.relPath;
    } catch (error) {
      const exists = (error instanceof CommandError && error.failure.code === "target-exists") || (error instanceof CommandError && /already exists/i.test(error.failure.message));
      if (!exists || taken.size > 10000) throw error;
      taken.add(name);
    }
  }
}

async function ensureFolder(recentId: string): Promise<void> {
  try {
    await api.createFolder(recentId, "", CAPTURE_FOLDER);
  } catch (error) {
    if (!(error instanceof CommandError && error.failure.code === "target-exists")) throw error;
  }
}

async function tag(v: View, c: Capture): Promise<void> {
  const typed = await promptDialog("加标签", "标签（多个用逗号分开）", c.tags.join(", "), "保存");
  if (typed === null) return;
  const tags = typed.split(/[,，]/).map((t) => t.trim().replace(/^#/, "")).filter((t) => t !== "");
  await rewrite(v, c, { ...c, tags });
}

async function rewrite(v: View, c: Capture, next: Capture): Promise<void> {
  const vault = v.notes.vault();
  if (!vault) return;
  try {
    const now = await api.read(vault, c.stableId);
    const out = await api.write(vault, c.stableId, captureText(next), now.hash);
    if (out.outcome === "conflict") throw new Error("这条记录刚被别处改过，请重新打开随手记再试。");
    await load(v);
  } catch (error) {
    notify(failureText(error), "error", "记录没有更新");
  }
}

async function remove(v: View, captures: Capture[], ask: boolean): Promise<void> {
  const vault = v.notes.vault();
  if (!vault || captures.length === 0) return;
  if (ask && !(await confirmDialog("删除记录", "这条记录会移到废纸篓，之后可以从废纸篓恢复。", "删除", true))) return;
  for (const c of captures) {
    try {
      await api.remove(vault, { relPath: c.relPath, name: c.relPath, directory: false, symlink: false, objectRef: { stableId: c.stableId } });
    } catch (error) {
      notify(failureText(error), "error", "记录没有删除");
    }
  }
  await afterChange(v);
}

// Appends the captures to a note (made when none has that name), then moves
// them to the trash: their text now lives in the note.
async function moveToNote(v: View, captures: Capture[]): Promise<void> {
  const vault = v.notes.vault();
  if (!vault) return;
  if (captures.length === 0) {
    notify("先勾选要移动的记录。", "info");
    return;
  }
  const typed = await promptDialog("移到笔记", "笔记名称（已有的笔记会在末尾追加，没有的会新建）", "", "移到笔记");
  if (typed === null) return;
  const docs = await v.notes.documents();
  const wanted = noteFileName(typed);
  const target = docs.find((d) => d.relPath === wanted) ?? docs.find((d) => stem(d.name) === stem(wanted));
  try {
    if (target?.objectRef) {
      const now = await api.read(vault, target.objectRef.stableId);
      const out = await api.write(vault, target.objectRef.stableId, appendedText(now.text, captures), now.hash);
      if (out.outcome === "conflict") throw new Error("这篇笔记正被编辑，请保存后再移过去。");
    } else {
      await api.create(vault, wanted, appendedText("", captures));
    }
  } catch (error) {
    notify(failureText(error), "error", "没有移到笔记");
    return;
  }
  await remove(v, captures, false);
  notify(`已移到“${stem(target?.relPath ?? wanted)}”`);
}

async function afterChange(v: View): Promise<void> {
  v.notes.forgetFiles();
  // The tree keeps its last listing and reads again on the next change.
  await Promise.all([load(v), v.notes.reloadTree().catch(() => {})]);
}
