// Where file editors meet the workspace: a managed file opened from the
// tree, the quick switcher, a link or a search result gets its editor in
// the middle column, in a tab like a note's. One file editor is live at a
// time; leaving its tab saves it and ends its session.
import type { TreeNode } from "../wire/vault";
import type { TextJump } from "../app-common";
import { dialog, h, notify, promptDialog, withProgress } from "../dom";
import { errorSentence } from "../errors";
import { joinPath } from "../paths";
import { editorApi } from "./api";
import { openChoices, surfaceOf, type OpenChoice } from "./choice";
import { EditorTab, type SurfaceFactory } from "./editor-tab";
import type { EditorSession } from "../editor-session";
import type { LiveFileEditor } from "../editor-parts";
import type { FileTree } from "../file-tree";
import type { RightPanel } from "../shell/right-panel";
import type { TabStrip } from "../tabs";
import type { VaultSession } from "../vault-session";

// The file editor takes the note's place in the editor area, its tab and its
// row; the note it replaces is left, and links from a card open through the
// workspace.
export interface FileEditorHost {
  readonly vaults: Pick<VaultSession, "current">;
  readonly session: Pick<EditorSession, "closed" | "closedFile" | "doc" | "elements" | "fileEditor" | "liveFileEditor" | "showFile" | "updateFile">;
  readonly tree: Pick<FileTree, "expand" | "forgetFiles" | "nodeAt" | "select">;
  readonly tabs: Pick<TabStrip, "opened">;
  readonly panel: Pick<RightPanel, "refresh">;
  openNote(stableId: string, relPath: string, jump?: TextJump): Promise<void>;
  leaveDocument(): Promise<boolean>;
  renderDocument(): void;
  reloadTree(): Promise<void>;
  revealInTree(relPath: string): Promise<void>;
}

export function activeEditor(app: Pick<FileEditorHost, "session">): LiveFileEditor | null {
  return app.session.liveFileEditor;
}

// The surfaces load with the first file that needs one.
const makeSurface: SurfaceFactory = async (choice, bytes, host, stableId) => {
  const { CanvasBoard, TableView, WorkbookView } = await import("./surfaces");
  if (choice.surface === "canvas") return new CanvasBoard(new TextDecoder().decode(bytes), host);
  if (choice.surface === "workbook") return WorkbookView.create(bytes, host);
  return TableView.create(bytes, host, stableId);
};

// Opens one after another: an open still on its way (the tab a restart
// brings back, a click on the tree meanwhile) ends before the next looks at
// what is open, so one file never gets two editors over it.
let opening: Promise<void> = Promise.resolve();

// The editor the catalog gives a file, or the one the person chose.
export function openFileEditor(app: FileEditorHost, stableId: string, relPath: string, choice?: OpenChoice): Promise<void> {
  const next = opening.then(() => openNow(app, stableId, relPath, choice));
  // The caller gets the failure through `next`; the chain only orders opens.
  opening = next.catch(() => undefined);
  return next;
}

async function openNow(app: FileEditorHost, stableId: string, relPath: string, choice?: OpenChoice): Promise<void> {
  if (!app.vaults.current) return;
  const recentId = app.vaults.current.recentId;
  const current = app.session.liveFileEditor;
  if (current && current.stableId === stableId && (!choice || choice.id === current.choice.id)) {
    current.focus();
    return;
  }
  const picked = choice ?? openChoices(relPath)[0];
  if (!picked) return;
  const previous = app.session.doc?.stableId ?? current?.stableId ?? null;
  if (!(await app.leaveDocument())) return;
  app.session.closed();
  if (!(await closeFileEditor(app))) return;
  const tab = new EditorTab(recentId, stableId, relPath, picked);
  try {
    await withProgress("正在打开…", () => tab.open(makeSurface, {
      recentId,
      openPath: (path, _id) => void openByPath(app, path),
    }));
  } catch (error) {
    notify(errorSentence(error), "error", "无法打开这个文件");
    app.renderDocument();
    return;
  }
  if (app.vaults.current?.recentId !== recentId) {
    await tab.close();
    return;
  }
  app.session.showFile(tab, { stableId, relPath: tab.relPath, state: tab.state });
  tab.onState = (t) => {
    if (app.session.fileEditor?.stableId !== t.stableId) return;
    app.session.updateFile(t.state, t.relPath);
    app.renderDocument();
  };
  const body = app.session.elements.editorHost.parentElement;
  body?.append(tab.element);
  app.session.elements.saveState.after(tab.statusElement());
  app.tree.select(tab.relPath);
  app.tabs.opened({ stableId, relPath: tab.relPath }, previous);
  app.renderDocument();
  tab.focus();
  await app.revealInTree(tab.relPath);
  app.panel.refresh();
}

// Saves what is unsaved and ends the session; false when the person kept
// the tab open because its edits could be neither saved nor kept aside.
export async function closeFileEditor(app: Pick<FileEditorHost, "session">): Promise<boolean> {
  const tab = app.session.liveFileEditor;
  if (!tab) return true;
  if (!(await tab.mayClose())) return false;
  app.session.closedFile();
  tab.element.remove();
  tab.statusElement().remove();
  await tab.close();
  return true;
}

export async function saveFileEditor(app: { readonly session: Pick<EditorSession, "liveFileEditor"> }): Promise<boolean> {
  const tab = app.session.liveFileEditor;
  if (!tab) return false;
  await tab.save();
  return true;
}

// A card's document: notes open as notes, managed files in their editor.
async function openByPath(app: FileEditorHost, relPath: string): Promise<void> {
  const node = await app.tree.nodeAt(relPath);
  if (!node?.objectRef) {
    notify("找不到这个文档，它可能已被移动或删除。请刷新文件树后再试。", "error");
    return;
  }
  await app.openNote(node.objectRef.stableId, node.relPath);
}

// "Open with": the editors that can show this file.
export async function chooseEditor(app: FileEditorHost, relPath: string, stableId: string): Promise<void> {
  const choices = openChoices(relPath);
  if (choices.length === 0) return;
  const body = h("div", { class: "open-with" }, h("p", { class: "muted" }, "选择用哪种方式打开这个文件。只读打开时，改动不会写入文件。"));
  const d = dialog<string>("打开方式", body, [{ label: "取消", value: "cancel" }, ...choices.map((c, i) => ({ label: c.label, value: c.id, kind: i === 0 ? ("primary" as const) : undefined }))], { id: "open-with" });
  const id = await d.done;
  const choice = choices.find((c) => c.id === id);
  if (!choice) return;
  await openFileEditor(app, stableId, relPath, choice);
}

// A new canvas or CSV table in a folder, created through its editor.
export async function newEditorFile(app: FileEditorHost, folder: string, kind: "canvas" | "csv"): Promise<void> {
  if (!app.vaults.current) return;
  const recentId = app.vaults.current.recentId;
  const ext = kind === "canvas" ? ".canvas" : ".csv";
  let made: { relPath: string; stableId: string } | null = null;
  await promptDialog(kind === "canvas" ? "新建白板" : "新建 CSV 表格", "名称", kind === "canvas" ? "未命名白板" : "未命名表格", "创建", {
    act: async (typed) => {
      const name = typed.trim();
      if (name === "" || name.includes("/")) return "请填写一个不含斜杠的名称。";
      const relPath = joinPath(folder, name.toLowerCase().endsWith(ext) ? name : `${name}${ext}`);
      try {
        const receipt = await editorApi.create(recentId, relPath, kind === "canvas" ? "canvas" : "sheet", crypto.randomUUID());
        made = { relPath: receipt.relPath, stableId: receipt.objectRef.stableId };
        return null;
      } catch (error) {
        return errorSentence(error);
      }
    },
  });
  const done = made as { relPath: string; stableId: string } | null;
  if (!done || app.vaults.current?.recentId !== recentId) return;
  if (folder !== "") app.tree.expand(folder);
  app.tree.forgetFiles();
  await app.reloadTree();
  await openFileEditor(app, done.stableId, done.relPath);
}

// The center column's header while a file editor is shown.
export function editorShown(app: Pick<FileEditorHost, "session">): boolean {
  return app.session.liveFileEditor !== null;
}

export function focusEditor(app: Pick<FileEditorHost, "session">): void {
  app.session.liveFileEditor?.focus();
}

