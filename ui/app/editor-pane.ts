import { tabLabel, type Tab, type TabLook, type TabStrip } from "./tabs";
import { openMenu, type MenuItem } from "./context-menu";
import { followHref, linkifyPreview, openLink, resolveLink, type LinkHost } from "./panels/links";
import { api as versionApi, diffView } from "./panels/versions";
import { api } from "./api";
import type { DocumentContent, TreeNode } from "./wire/vault";
import { afterPaint, afterPaintWithin, clear, dialog, h, notify, withProgress } from "./dom";
import { offsetOf } from "./highlight";
import { isMarkdown, stem } from "./paths";
import { AUTOSAVE_MS, LAST_DOC_KEY, failureText, type OpenDocument, type SaveState, type TextJump } from "./app-common";
import type { DraftText, KeyValueStore } from "./drafts";
import type { EditorSession } from "./editor-session";
import type { VaultSession } from "./vault-session";
import type { FileTree } from "./file-tree";
import type { RightPanel } from "./shell/right-panel";
import type { WindowSession } from "./window-session";
import { leaveDocument, type DraftKeeperHost } from "./draft-keeper";
import { releaseInlinePlayers, showAttachmentImages, showInlinePlayers } from "../knowledge/media";
import { preferences } from "./extensions/preferences";
import { REVISION_LABELS, revisionEdited, saveRevision } from "./revision-mode";
import { isEditorFile } from "./editors/choice";
import { saveFileEditor } from "./editors/host";

// The editor area: the open note, its tab, its row in the tree, the panel
// that follows it; file editors and the tree's reveal are the steps of other
// areas it starts.
export interface EditorPaneHost extends DraftKeeperHost {
  readonly vaults: Pick<VaultSession, "current">;
  readonly session: DraftKeeperHost["session"] &
    Pick<
      EditorSession,
      | "beginOpen"
      | "changed"
      | "closed"
      | "elements"
      | "fileEditor"
      | "history"
      | "isLatestOpen"
      | "liveFileEditor"
      | "loadEditor"
      | "opened"
      | "preview"
      | "renderMarkdown"
      | "scheduleSave"
      | "subscribe"
      | "togglePreview"
      | "update"
    >;
  readonly storage: KeyValueStore | null;
  readonly tree: Pick<FileTree, "collectFiles" | "select">;
  readonly tabs: Pick<TabStrip, "draw" | "keep" | "nextAfterClosing" | "opened" | "remove" | "step" | "subscribe" | "tabs">;
  readonly panel: Pick<RightPanel, "refresh">;
  readonly links: LinkHost;
  readonly windowSession: Pick<WindowSession, "opening" | "takeScroll">;
  // After an edit: the outline follows the text, a moment later.
  readonly noteEdited: () => void;
  revealInTree(relPath: string): Promise<void>;
  openFileEditor(stableId: string, relPath: string): Promise<void>;
}

export async function openDocument(app: EditorPaneHost, stableId: string, relPath: string, jump?: TextJump): Promise<void> {
  if (!app.vaults.current) return;
  if (isEditorFile(relPath)) {
    await app.openFileEditor(stableId, relPath);
    return;
  }
  const recentId = app.vaults.current.recentId;
  if (app.session.doc?.stableId === stableId) {
    if (jump) jumpTo(app, jump);
    return;
  }
  const previous = app.session.doc?.stableId ?? app.session.fileEditor?.stableId ?? null;
  if (!(await leaveDocument(app))) return;
  const seq = app.session.beginOpen();
  let content: DocumentContent;
  try {
    [content] = await withProgress("正在打开…", () => Promise.all([api.read(recentId, stableId), app.session.loadEditor()]));
  } catch (error) {
    notify(failureText(error), "error", "无法打开笔记");
    return;
  }
  if (!app.session.isLatestOpen(seq) || app.vaults.current?.recentId !== recentId) return;
  const draft = app.session.drafts.get(recentId, stableId);
  const doc: OpenDocument = { stableId, relPath: content.relPath ?? relPath, baseHash: content.hash, state: "clean" };
  app.session.opened(doc);
  app.session.history(recentId).visit({ stableId, relPath: doc.relPath });
  app.tree.select(doc.relPath);
  app.storage?.setItem(LAST_DOC_KEY + recentId, JSON.stringify({ stableId, relPath: doc.relPath }));
  app.tabs.opened({ stableId, relPath: doc.relPath }, previous);
  app.windowSession.opening(recentId, stableId);
  app.session.editor.load(draft ? draft.text : content.text);
  if (draft && draft.text !== content.text) {
    if (draft.baseHash === content.hash) {
      app.session.update(doc, { state: "dirty" });
      scheduleSave(app);
    } else {
      app.session.update(doc, { state: "conflict" });
      renderDocument(app);
      await app.revealInTree(doc.relPath);
      app.panel.refresh();
      await resolveConflict(app, draft.text);
      return;
    }
  } else if (draft) {
    app.session.drafts.drop(recentId, stableId);
  }
  renderDocument(app);
  if (jump) jumpTo(app, jump);
  // The note's text is painted first; the tree and the panel follow once
  // that frame is on screen, so their layout is not part of it.
  await textPainted();
  if (!app.session.isLatestOpen(seq) || app.session.doc?.stableId !== stableId) return;
  // The first open since the window started: where the last session left it.
  const top = app.windowSession.takeScroll(recentId, stableId);
  if (top !== null && !jump) scrollOnceShown(app.session.editor.view.scrollDOM, top, () => app.session.doc?.stableId === stableId);
  await app.revealInTree(app.session.doc.relPath);
  if (app.session.isLatestOpen(seq) && app.session.doc?.stableId === stableId) app.panel.refresh();
}

// Puts the note back where it was left. A freshly loaded text scrolls its
// caret into view once the editor measures it, which for a workspace left
// hidden (the window started in another) is only when it is shown: the
// place is set again each frame until it has held for a few.
const SCROLL_FRAMES = 60;
const SCROLL_HELD_FRAMES = 3;

function scrollOnceShown(el: HTMLElement, top: number, still: () => boolean): void {
  let held = 0;
  const place = (frames: number) => {
    if (!still()) return;
    if (Math.abs(el.scrollTop - top) < 2) held++;
    else {
      held = 0;
      el.scrollTop = top;
    }
    if (held >= SCROLL_HELD_FRAMES || frames <= 0 || typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() => place(frames - 1));
  };
  if (el.clientHeight > 0 || typeof ResizeObserver !== "function") {
    place(SCROLL_FRAMES);
    return;
  }
  const watch = new ResizeObserver(() => {
    if (el.clientHeight === 0) return;
    watch.disconnect();
    place(SCROLL_FRAMES);
  });
  watch.observe(el);
}

// Resolves once the frame holding the last change has been painted (the
// next one has begun), or after a moment where no frames come: a hidden
// window draws none.
function textPainted(): Promise<void> {
  return new Promise((resolve) => {
    const fallback = setTimeout(resolve, 250);
    if (typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() =>
      afterPaint(() => {
        clearTimeout(fallback);
        resolve();
      }),
    );
  });
}

export async function openTab(app: EditorPaneHost, tab: Tab): Promise<void> {
  await openDocument(app, tab.stableId, tab.relPath);
}

// The header and the tab bar are views of the editor session and the tabs:
// each change those owners tell of redraws them, whoever made it.
export function watchEditorArea(app: EditorPaneHost): void {
  app.tabs.subscribe(() => drawTabs(app));
  app.session.subscribe(() => {
    renderDocumentHeader(app);
    drawTabs(app);
  });
}

export function drawTabs(app: EditorPaneHost): void {
  app.tabs.draw((t) => tabLook(app, t), app.session.doc?.stableId ?? null, {
    close: (id) => void closeTab(app, id),
    open: (t) => void openTab(app, t),
    keep: (id) => keepTab(app, id),
    list: (x, y) => openMenu(app.tabs.tabs.map((t, i): MenuItem => [`tab-${i}`, tabLabel(t.relPath), () => void openTab(app, t)]), x, y),
  });
}

function tabLook(app: EditorPaneHost, t: Tab): TabLook {
  const editing = app.session.fileEditor?.stableId === t.stableId ? app.session.fileEditor : null;
  const active = app.session.doc?.stableId === t.stableId || editing !== null;
  const dirty = editing ? !["clean", "read-only"].includes(editing.state) : app.session.doc?.stableId === t.stableId ? app.session.doc.state !== "clean" : !!app.vaults.current && app.session.drafts.has(app.vaults.current.recentId, t.stableId);
  return { active, dirty };
}

export function keepTab(app: EditorPaneHost, stableId: string): void {
  app.tabs.keep(stableId);
}

// Ctrl+Tab and Ctrl+Shift+Tab (or Ctrl+PageDown/PageUp) walk the strip.
export async function stepToTab(app: EditorPaneHost, step: number): Promise<void> {
  const next = app.tabs.step(app.session.doc?.stableId ?? null, step);
  if (next) await openTab(app, next);
}

// Alt+← and Alt+→ walk the notes opened in this vault; a note that cannot
// be opened any more drops out of the walk and the step goes on past it.
export async function stepHistory(app: EditorPaneHost, step: 1 | -1): Promise<void> {
  const vault = app.vaults.current?.recentId;
  if (!vault) return;
  const history = app.session.history(vault);
  let visit = history.step(step);
  while (visit && visit.stableId !== app.session.doc?.stableId) {
    await openDocument(app, visit.stableId, visit.relPath);
    if (app.vaults.current?.recentId !== vault || app.session.doc?.stableId === visit.stableId) return;
    // Forgotten, the walk stands on the step before the gone one.
    history.forget(visit.stableId);
    visit = step === -1 ? history.current() : history.step(1);
  }
}

// The tab shown: a note's, or a file editor's (a table, a canvas, a workbook).
export async function closeActiveTab(app: EditorPaneHost): Promise<void> {
  const shown = app.session.doc?.stableId ?? app.session.fileEditor?.stableId;
  if (shown) await closeTab(app, shown);
}

export async function closeTab(app: EditorPaneHost, stableId: string): Promise<void> {
  const next = app.tabs.nextAfterClosing(stableId, app.session.doc?.stableId ?? app.session.fileEditor?.stableId ?? null);
  if (app.session.doc?.stableId === stableId || app.session.fileEditor?.stableId === stableId) {
    if (!(await app.closeFileEditor())) return;
    if (next) {
      app.tabs.remove(stableId);
      await openDocument(app, next.stableId, next.relPath);
    } else {
      await leaveDocument(app);
      app.tabs.remove(stableId);
      app.session.closed();
      renderDocument(app);
      app.session.changed();
      app.panel.refresh();
    }
    return;
  }
  app.tabs.remove(stableId);
}

function showPreview(app: EditorPaneHost, text: string): void {
  app.session.elements.previewPane.innerHTML = app.session.renderMarkdown(text);
  linkifyPreview(app.session.elements.previewPane, (target) => void openLink(app.links, target), (href) => void followHref(app.links, href));
  if (!app.vaults.current || !app.session.doc) return releaseInlinePlayers(app.session.elements.previewPane);
  const doc = { recentId: app.vaults.current.recentId, stableId: app.session.doc.stableId };
  void showAttachmentImages(app.session.elements.previewPane, doc);
  void showInlinePlayers(app.session.elements.previewPane, doc, async (target) => {
    const files = await app.tree.collectFiles();
    const hit = resolveLink(target, files.map((f) => f.relPath));
    return files.find((f) => f.relPath === hit)?.objectRef?.stableId ?? null;
  });
}

export function jumpTo(app: EditorPaneHost, jump: TextJump): void {
  const text = app.session.editor.text();
  const from = offsetOf(text, jump.line, jump.column);
  const to = offsetOf(text, jump.line, jump.column + jump.length);
  app.session.editor.select(from, to);
  if (app.session.preview) togglePreview(app);
  app.session.editor.focus();
}

// The marks of unsaved text wait for the key's frame at most this long.
const UNSAVED_MARK_WAIT_MS = 100;

export function onEdit(app: EditorPaneHost, text: DraftText): void {
  if (!app.session.doc || !app.vaults.current) return;
  const session = app.session.inRevision();
  if (session) {
    // A draft's edits go to the draft; the note and its local copy stay as they are.
    revisionEdited(app, session);
    renderSaveState(app);
    if (app.session.preview) showPreview(app, text.toString());
    app.noteEdited();
    return;
  }
  if (app.session.doc.state === "clean") {
    app.session.update(app.session.doc, { state: "dirty" }, true);
    app.tabs.keep(app.session.doc.stableId, true);
    // The first key after a save: its letter is painted before the tab,
    // the header and the tree lay out their marks of unsaved text.
    afterPaintWithin(UNSAVED_MARK_WAIT_MS, () => app.session.changed());
  }
  app.session.drafts.keep({ recentId: app.vaults.current.recentId, stableId: app.session.doc.stableId, relPath: app.session.doc.relPath, baseHash: app.session.doc.baseHash }, text);
  if (app.session.preview) showPreview(app, text.toString());
  app.noteEdited();
  scheduleSave(app);
}

export function scheduleSave(app: EditorPaneHost): void {
  app.session.cancelSave();
  // Without autosave the text waits for Ctrl+S or leaving the note, kept as a draft meanwhile.
  if (!preferences().autosave) return;
  app.session.scheduleSave(() => void save(app), AUTOSAVE_MS);
}

export async function save(app: EditorPaneHost, quietConflict = false): Promise<void> {
  const doc = app.session.doc;
  const vault = app.vaults.current;
  if (!doc) {
    await saveFileEditor(app);
    return;
  }
  if (!vault) return;
  const session = app.session.inRevision();
  if (session) {
    await saveRevision(app, session);
    return;
  }
  app.session.cancelSave();
  if (doc.state === "conflict" && !quietConflict) {
    await resolveConflict(app, app.session.editor.text());
    return;
  }
  if (doc.state !== "dirty") return;
  const text = app.session.editor.text();
  app.session.update(doc, { state: "saving" });
  renderSaveState(app);
  let outcome;
  try {
    outcome = await api.write(vault.recentId, doc.stableId, text, doc.baseHash);
  } catch (error) {
    app.session.update(doc, { state: "dirty" });
    renderSaveState(app);
    notify(failureText(error), "error", "保存失败");
    return;
  }
  if (outcome.outcome === "written") {
    const written = { baseHash: outcome.afterHash, relPath: outcome.relPath ?? doc.relPath };
    const still = app.session.doc === doc ? app.session.editor.text() : text;
    if (still === text) {
      // Dropped first: the tree and the tabs, told of the clean note, read the drafts.
      app.session.drafts.drop(vault.recentId, doc.stableId);
      app.session.update(doc, { ...written, state: "clean" });
    } else {
      app.session.update(doc, { ...written, state: "dirty" });
      app.session.drafts.put({ recentId: vault.recentId, stableId: doc.stableId, relPath: doc.relPath, text: still, baseHash: doc.baseHash });
      scheduleSave(app);
    }
    renderSaveState(app);
    // The clean note's subscribers were told above; the draft kept is news.
    if (still !== text) app.session.changed();
    return;
  }
  app.session.update(doc, { state: "conflict" });
  app.session.drafts.put({ recentId: vault.recentId, stableId: doc.stableId, relPath: doc.relPath, text, baseHash: doc.baseHash });
  renderSaveState(app);
  app.session.changed();
  if (app.session.doc === doc && !quietConflict) await resolveConflict(app, text);
}

// Both versions side by side; nothing is written until the user picks one.
export async function resolveConflict(app: EditorPaneHost, mine: string): Promise<void> {
  const doc = app.session.doc;
  const vault = app.vaults.current;
  if (!doc || !vault) return;
  let disk: DocumentContent;
  try {
    disk = await api.read(vault.recentId, doc.stableId);
  } catch (error) {
    notify(failureText(error), "error", "无法读取磁盘上的版本");
    return;
  }
  const body = h("div", { class: "conflict" },
    h("p", { class: "muted" }, "这篇笔记在别处被修改了。请选择要保留的版本，另一个版本不会被写入。保留我的版本时，磁盘上的内容会先保存为一个版本，之后仍可在右栏“版本”中找回。要合并两者，选择“稍后处理”，在编辑器中改好后再保存。"),
    h("div", { class: "conflict-panes" },
      h("section", { class: "conflict-pane" }, h("h3", {}, "我的版本（未保存）"), h("pre", { id: "conflict-mine" }, mine)),
      h("section", { class: "conflict-pane" }, h("h3", {}, "磁盘上的版本"), h("pre", { id: "conflict-disk" }, disk.text))),
    h("section", { class: "conflict-pane conflict-diff" }, h("h3", {}, "差异"), diffView(disk.text, mine, { id: "conflict-diff", what: "我的版本", whole: "我的版本", against: "磁盘上" })));
  const d = dialog<"mine" | "disk" | "later">("保存冲突", body, [
    { label: "稍后处理", value: "later" },
    { label: "使用磁盘上的版本", value: "disk" },
    { label: "保留我的版本", value: "mine", kind: "primary" },
  ], { wide: true, id: "conflict-dialog" });
  const choice = await d.done;
  if (app.session.doc !== doc) return;
  if (choice === "mine") {
    // The disk text is kept as a version before mine replaces it.
    try {
      await versionApi.checkpoint(vault.recentId, doc.stableId, disk.hash, "external");
    } catch (error) {
      app.session.update(doc, { state: "conflict" });
      renderSaveState(app);
      notify(`${failureText(error)} 为免丢失磁盘上的内容，没有覆盖它。`, "error", "无法保留磁盘上的版本");
      return;
    }
    app.session.update(doc, { baseHash: disk.hash, state: "dirty" });
    if (app.session.editor.text() !== mine) app.session.editor.load(mine);
    await save(app);
  } else if (choice === "disk") {
    // Dropped first: the tree and the tabs, told of the clean note, read the drafts.
    app.session.drafts.drop(vault.recentId, doc.stableId);
    app.session.update(doc, { baseHash: disk.hash, state: "clean" });
    app.session.editor.load(disk.text);
    renderDocument(app);
  } else {
    app.session.update(doc, { state: "conflict" });
    renderSaveState(app);
  }
}

export function togglePreview(app: EditorPaneHost): void {
  app.session.togglePreview();
  renderDocument(app);
}

export function renderDocument(app: EditorPaneHost): void {
  const has = app.session.doc !== null;
  app.session.elements.emptyState.hidden = has || app.session.fileEditor !== null;
  app.session.elements.editorHost.hidden = !has || app.session.preview;
  app.session.elements.previewPane.hidden = !has || !app.session.preview;
  app.session.elements.previewToggle.textContent = app.session.preview ? "编辑" : "预览";
  app.session.elements.previewToggle.disabled = !has;
  app.session.elements.draftBar.hidden = !has || !app.session.inRevision();
  if (has && app.session.preview) showPreview(app, app.session.editor.text());
  else releaseInlinePlayers(app.session.elements.previewPane);
  renderDocumentHeader(app);
  drawTabs(app);
}

// The breadcrumb's parts: folders as named, the note without its extension.
export function crumbsOf(relPath: string): string[] {
  const parts = relPath.split("/");
  return parts.map((p, i) => (i === parts.length - 1 && isMarkdown(p) ? stem(p) : p));
}

export const SAVE_LABELS: Record<SaveState, string> = { clean: "已保存", dirty: "未保存", saving: "正在保存…", conflict: "有冲突" };

export function renderDocumentHeader(app: EditorPaneHost): void {
  clear(app.session.elements.docPath);
  const shown = app.session.doc?.relPath ?? app.session.fileEditor?.relPath;
  if (shown !== undefined) {
    const parts = crumbsOf(shown);
    parts.forEach((p, i) => {
      if (i > 0) app.session.elements.docPath.append(h("span", { class: "sep" }, "/"));
      app.session.elements.docPath.append(h("span", { class: i === parts.length - 1 ? "crumb current" : "crumb" }, p));
    });
  }
  renderSaveState(app);
}

export function renderSaveState(app: EditorPaneHost): void {
  const session = app.session.inRevision();
  if (session) {
    app.session.elements.saveState.textContent = REVISION_LABELS[session.status];
    app.session.elements.saveState.dataset.state = "draft";
    app.session.elements.saveState.onclick = null;
    app.session.elements.saveState.title = "修订草稿的保存状态；笔记本身没有改动";
    return;
  }
  const state = app.session.doc?.state;
  app.session.elements.saveState.textContent = state ? SAVE_LABELS[state] : "";
  app.session.elements.saveState.dataset.state = state ?? "";
  if (state === "conflict") {
    app.session.elements.saveState.onclick = () => void resolveConflict(app, app.session.editor.text());
    app.session.elements.saveState.title = "点击处理冲突";
  } else {
    app.session.elements.saveState.onclick = null;
    app.session.elements.saveState.title = "";
  }
}
