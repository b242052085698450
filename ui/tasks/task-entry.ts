// Where the task panel is reached: the right panel's "任务" section for
// the open note, and a "文档任务" button in the reader's bar that opens the
// panel beside the document being read.
import { h } from "../app/dom";
import { registerPanel } from "../app/shell/workspaces";
import { mountTaskPanel, type TaskPanelView } from "./task-panel";
import { readerSource, vaultDocumentSource, vaultSource, type ReaderDocument, type ReaderHooks, type VaultDocument, type VaultHooks } from "./task-source";

// The reader's drawer now shown, taken down when another document's comes.
// Module-local: only mountReaderTasks sets and reads it.
let readerDrawer: (() => void) | null = null;

export function installTaskPanel(): void {
  // One view per note, kept across redraws so a running task keeps its progress.
  let noteView: { key: string; view: TaskPanelView } | null = null;
  registerPanel({
    id: "tasks",
    label: "任务",
    render(container, ctx) {
      const source = vaultSource(ctx);
      if (!source) {
        container.append(h("div", { class: "panel-intro" }, h("p", {}, "没有打开的笔记。请先在知识库中打开一篇笔记，再在这里开始文档任务。")));
        return;
      }
      if (noteView && noteView.key === source.key) {
        container.append(noteView.view.element);
        return;
      }
      void noteView?.view.dispose();
      noteView = { key: source.key, view: mountTaskPanel(container, source) };
    },
  });
}

// The reader's entry: a button in `bar` that shows the panel in a drawer of
// `overlay` for the open document (a file the reader opened, or a vault
// document shown in the reader); the drawer goes when the document closes,
// that is when the overlay's data-session-id (or, for a vault document,
// its data-stable-id) no longer names it. `hooks` tell the reader of a
// vault document what a save did to it, and let a file's panel open what
// it saved.
export function mountReaderTasks(bar: HTMLElement, overlay: HTMLElement, document: ReaderDocument | VaultDocument, hooks: VaultHooks & ReaderHooks = {}): void {
  readerDrawer?.();
  bar.querySelector(".reader-tasks-open")?.remove();
  overlay.querySelector(".reader-tasks")?.remove();
  const drawer = h("aside", { class: "reader-tasks", hidden: true, "aria-label": "文档任务" });
  let view: TaskPanelView | null = null;
  const close = h("button", { class: "btn btn-ghost reader-tasks-close", onclick: () => (drawer.hidden = true) }, "收起");
  drawer.append(h("div", { class: "reader-tasks-head" }, h("strong", {}, "文档任务"), close));
  const open = h("button", { class: "btn btn-ghost reader-tasks-open", title: "文档任务", onclick: () => {
    drawer.hidden = !drawer.hidden;
    view ??= mountTaskPanel(drawer, "sessionId" in document ? readerSource(document, hooks) : vaultDocumentSource(document, hooks));
  } }, "文档任务");
  bar.append(open);
  overlay.append(drawer);
  // The document closed or another took its place: the drawer goes with it.
  const still = () => ("sessionId" in document ? overlay.dataset.sessionId === document.sessionId : overlay.dataset.stableId === document.stableId);
  // Its view goes too, so the session it opened is given back.
  const unmount = () => {
    watch.disconnect();
    void view?.dispose();
    view = null;
    drawer.remove();
    open.remove();
    if (readerDrawer === unmount) readerDrawer = null;
  };
  const watch = new MutationObserver(() => {
    if (!still()) unmount();
  });
  watch.observe(overlay, { attributeFilter: ["data-session-id", "data-stable-id"] });
  readerDrawer = unmount;
}
