// The workspace: vault switcher, document tree, editor with preview, search,
// trash and the quick switcher. This is the shell: it makes the owner of each
// area's state (state owners: tabs.ts) and hands them to the areas, which
// keep their behaviour in modules of their own.
import { pickArchiveOrWorkbook } from "./archive-view";
import { installImagePaste, pickImages, pickMedia } from "../knowledge/media";
import { api, type VaultChange } from "./api";
import type { TreeNode } from "./wire/vault";
import { failureText, type TextJump } from "./app-common";
import { on } from "./bridge";
import { browserStorage, type KeyValueStore } from "./drafts";
import { h, notify } from "./dom";
import { closeActiveTab, closeTab, onEdit, openDocument, renderDocument, save, stepHistory, stepToTab, togglePreview, watchEditorArea } from "./editor-pane";
import { dropRevision, revisionBar, saveRevision, startRevision } from "./revision-mode";
import { parentPath } from "./paths";
import { EditorSession, type EditorElements, type LoadedEditor } from "./editor-session";
import { icon } from "./icons";
import { clearSearch, focusSearch, onSearchInput, onSearchKey, openHit, quickSwitch, SearchBox } from "./search-panel";
import { actionFor, type Action } from "./shortcuts";
import { openPalette } from "./command-palette";
import { paletteEntries } from "./palette-actions";
import { showTrash } from "./trash-view";
import { activate, followOutsideMove, moveTo, newFolder, newNote, reloadTree, revealInTree, targetFolder, toggleHidden, watchTreeInput } from "./tree-view";
import { FileTree } from "./file-tree";
import { mountColumns } from "./shell/layout";
import { mountShell } from "./shell/navbar";
import { mountRightPanel, type RightPanel } from "./shell/right-panel";
import { installBacklinks } from "./panels/backlinks";
import { installGraph } from "./graph/graph-view";
import { followHref, openLink, wikiAt, type LinkHost } from "./panels/links";
import { markdownLinkAt } from "./md-links";
import { headingsOf, installOutline, outlineFollower } from "./panels/outline";
import { installProperties } from "./panels/properties";
import { installVersions } from "./panels/versions";
import { installFileActions } from "./file-actions";
import { offsetOf } from "./highlight";
import { flushDraft, flushSave, leaveDocument } from "./draft-keeper";
import type { Columns, PanelContext, Shell } from "./shell/workspaces";
import { TabStrip } from "./tabs";
import type { KnowledgeWorkspace } from "./knowledge-workspace";
import type { NoteAccess } from "./note-access";
import { pickVault, start, showVaults } from "./vault-list";
import { vaultWatcher } from "./watch";
import { WindowSession } from "./window-session";
import { VaultSession } from "./vault-session";
import { startReader } from "./reader/reader-workspace";
import { chooseEditor, closeFileEditor, newEditorFile, openFileEditor } from "./editors/host";
import { extractionRunner, kindOf } from "./extraction/extraction-runner";
import { PropertyFilter } from "./property-filter";
import { mountPropertyFilter } from "./property-filter-row";
import { installOutputActions } from "./output-actions";
import { requestSettingsSection } from "./extensions/settings-workspace";
import { installZovarAction } from "./extensions/zovar-action";

export type { OpenDocument, SaveState } from "./app-common";

export class App implements KnowledgeWorkspace {
  readonly storage: KeyValueStore | null = browserStorage();
  readonly vaults = new VaultSession(() => void showVaults(this));
  readonly tree = new FileTree(this.vaults, () => void toggleHidden(this));
  readonly session: EditorSession;
  readonly search = new SearchBox(this.tree.element);
  readonly root: HTMLElement;

  readonly tabs = new TabStrip();
  readonly windowSession = new WindowSession();
  readonly columns: Columns;
  readonly panel: RightPanel;
  readonly shell: Shell;
  // After an edit: the outline follows the text, a moment later.
  readonly noteEdited: () => void;
  readonly links: LinkHost = {
    vault: () => this.vaults.current?.recentId ?? null,
    noteFolder: () => (this.session.doc ? parentPath(this.session.doc.relPath) : ""),
    documents: () => this.tree.collectDocuments(),
    open: (doc) => openHit(this, doc, null),
    created: async () => {
      this.tree.forgetFiles();
      await reloadTree(this);
    },
  };

  readonly notes: NoteAccess = {
    vault: () => this.vaults.current?.recentId ?? null,
    documents: () => this.tree.collectDocuments(),
    forgetFiles: () => this.tree.forgetFiles(),
    reloadTree: () => reloadTree(this),
    open: (doc) => openHit(this, doc, null),
    openNote: (stableId, relPath) => openDocument(this, stableId, relPath),
  };
  readonly propertyFilter = new PropertyFilter(this.notes);

  constructor(root: HTMLElement) {
    this.root = root;
    const elements: EditorElements = {
      docPath: h("div", { id: "doc-path", class: "doc-path" }),
      saveState: h("span", { id: "save-state", class: "save-state" }),
      editorHost: h("div", { id: "editor", class: "editor" }),
      previewPane: h("article", { id: "preview", class: "preview markdown", hidden: true }),
      previewToggle: h("button", { id: "toggle-preview", class: "btn btn-ghost", title: "预览 (Ctrl+E)", onclick: () => togglePreview(this) }, "预览"),
      emptyState: h("div", { id: "empty", class: "empty-state" },
        h("div", { class: "empty-mark", "aria-hidden": "true" }, icon("edit", 40)),
        h("p", {}, "选择左侧的笔记开始阅读，或新建一篇。"),
        h("p", { class: "keys" }, h("kbd", {}, "Ctrl"), "+", h("kbd", {}, "N"), " 新建笔记　", h("kbd", {}, "Ctrl"), "+", h("kbd", {}, "P"), " 快速切换　", h("kbd", {}, "Ctrl"), "+", h("kbd", {}, "Shift"), "+", h("kbd", {}, "F"), " 搜索")),
      draftBar: revisionBar(() => void this.reviewRevision()),
    };
    this.session = new EditorSession(elements, this.storage, () => this.vaults.current?.recentId ?? null, () => loadEditor(this), () => flushSave(this));
    const sidebar = h("aside", { class: "sidebar", id: "left-column" },
      h("div", { class: "sidebar-head" }, this.vaults.button,
        h("button", { id: "collapse-left", class: "icon-btn", title: "收起左栏", onclick: () => this.columns.toggle("left") }, icon("sidebar-left"))),
      h("div", { class: "search-box" }, icon("search", 14), this.search.input),
      h("div", { class: "tree-toolbar" },
        h("span", { class: "section-label" }, "文件"),
        h("button", { id: "new-note", class: "icon-btn", title: "新建笔记 (Ctrl+N)", onclick: () => void newNote(this) }, icon("new-note")),
        h("button", { id: "new-folder", class: "icon-btn", title: "新建文件夹", onclick: () => void newFolder(this, targetFolder(this)) }, icon("new-folder")),
        h("button", { id: "open-archive", class: "btn btn-ghost", title: "查看压缩包或表格…", onclick: () => pickArchiveOrWorkbook() }, "查看…"),
        this.tree.hiddenToggle),
      this.tree.element,
      this.search.results,
      h("footer", { class: "sidebar-footer" },
        h("button", { id: "open-trash", class: "btn btn-ghost footer-btn", onclick: () => void showTrash(this.notes) }, icon("trash"), h("span", {}, "废纸篓"))));
    const main = h("main", { class: "main", id: "center-column" },
      this.tabs.row,
      h("header", { class: "doc-header" },
        h("button", { id: "toggle-left", class: "icon-btn column-toggle", title: "显示或收起左栏", onclick: () => this.columns.toggle("left") }, icon("sidebar-left")),
        elements.docPath, elements.saveState, elements.previewToggle,
        h("button", { id: "save", class: "btn btn-ghost", title: "保存 (Ctrl+S)", onclick: () => void save(this) }, "保存"),
        h("button", { id: "toggle-right", class: "icon-btn column-toggle", title: "显示或收起右栏", onclick: () => this.columns.toggle("right") }, icon("sidebar-right"))),
      elements.draftBar,
      h("div", { class: "doc-body" }, elements.editorHost, elements.previewPane),
      elements.emptyState);
    installProperties();
    installOutline();
    installBacklinks();
    installGraph(() => {
      this.tree.forgetFiles();
      return this.tree.collectDocuments();
    });
    installVersions();
    installFileActions();
    installOutputActions();
    installZovarAction(() => {
      requestSettingsSection("extensions");
      this.shell.show("settings");
    });
    mountPropertyFilter(this.propertyFilter, sidebar.querySelector(".search-box")!);
    this.propertyFilter.subscribe((change) => {
      if (change === "condition") onSearchInput(this);
    });
    this.panel = mountRightPanel(panelContext(this), this.storage);
    this.noteEdited = outlineFollower(this.panel);
    const leftHandle = h("div", { class: "column-handle", id: "left-handle", role: "separator", "aria-orientation": "vertical", title: "拖动调整宽度，双击恢复" });
    const rightHandle = h("div", { class: "column-handle", id: "right-handle", role: "separator", "aria-orientation": "vertical", title: "拖动调整宽度，双击恢复" });
    const knowledge = h("div", { class: "columns", id: "knowledge-columns" }, sidebar, leftHandle, main, rightHandle, this.panel.element);
    this.shell = mountShell(root, knowledge, () => void showVaults(this), this.storage, (id) => this.windowSession.workspaceShown(id));
    this.columns = mountColumns(knowledge, leftHandle, rightHandle, this.storage);
    // The tree, the tabs and the header redraw on their owners' changes.
    watchTreeInput(this);
    watchEditorArea(this);

    this.search.input.addEventListener("input", () => onSearchInput(this));
    this.search.input.addEventListener("keydown", (e) => onSearchKey(this, e));
    document.addEventListener("keydown", (e) => this.onKey(e));
    window.addEventListener("pagehide", () => flushDraft(this));
    // The tabs each vault has open and where each note is scrolled, for the
    // next start.
    this.tabs.onDrawn(() => {
      if (this.vaults.current) this.windowSession.tabsOf(this.vaults.current.recentId, this.tabs.tabs, this.session.doc?.stableId ?? this.session.fileEditor?.stableId ?? null);
    });
    elements.editorHost.addEventListener("scroll", (e) => {
      const target = e.target as HTMLElement;
      if (!target.classList?.contains("cm-scroller") || !this.vaults.current || !this.session.doc) return;
      this.windowSession.scrolled(this.vaults.current.recentId, this.session.doc.stableId, target.scrollTop);
    }, { capture: true, passive: true });
    window.addEventListener("pagehide", () => this.windowSession.flush());
    // Drafts typed a moment ago may still wait for storage: whatever can
    // end the page or leave it unseen stores them first.
    const storeDrafts = () => this.session.drafts.flush();
    window.addEventListener("beforeunload", storeDrafts);
    window.addEventListener("blur", storeDrafts);
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") storeDrafts();
    });
    elements.editorHost.addEventListener("focusout", storeDrafts);
    renderDocument(this);
  }

  onKey(e: KeyboardEvent): void {
    // Most keys are typing: they ask for no action, and look nothing up.
    const action = actionFor(e);
    if (!action) return;
    if (document.querySelector(".backdrop") && action !== "save") return;
    if (action === "escape") {
      document.querySelector(".menu")?.remove();
      return;
    }
    e.preventDefault();
    this.runAction(action);
  }

  runAction(action: Exclude<Action, "escape">): void {
    if (action === "new-note") void newNote(this);
    else if (action === "save") void save(this);
    else if (action === "search") focusSearch(this);
    else if (action === "quick-switch") void quickSwitch(this);
    else if (action === "palette") void openPalette(paletteEntries(this));
    else if (action === "toggle-preview" && this.session.doc) togglePreview(this);
    else if (action === "close-tab") void closeActiveTab(this);
    else if (action === "next-tab" || action === "previous-tab") void stepToTab(this, action === "next-tab" ? 1 : -1);
    else if (action === "back" || action === "forward") void stepHistory(this, action === "back" ? -1 : 1);
  }

  // Ctrl+Enter's task box, reached from the palette: on the cursor's line.
  toggleTask(): void {
    if (!this.session.doc) return;
    const view = this.session.editor.view;
    void import("./list-keys").then((m) => {
      m.toggleTask(view);
      view.focus();
    });
  }

  async start(): Promise<void> {
    startReader(this);
    await start(this);
  }


  // The draft stored as it stands, shown in the versions panel beside the note.
  async reviewRevision(): Promise<void> {
    const session = this.session.inRevision();
    if (!session) return;
    await saveRevision(this, session);
    if (!this.columns.state.rightOpen) this.columns.toggle("right");
    this.panel.show("versions");
    await this.panel.settled();
    const row = this.root.querySelector<HTMLElement>("#versions-list .version-draft");
    if (row) row.click();
    else notify("草稿和笔记的内容还一样，没有要写回的改动。");
  }

  openNote(stableId: string, relPath: string, jump?: TextJump): Promise<void> {
    return openDocument(this, stableId, relPath, jump);
  }

  // The steps one area starts in another, each in the module that owns it.
  renderDocument(): void {
    renderDocument(this);
  }

  followOutsideMove(recentId: string, from: string, to: string): Promise<void> {
    return followOutsideMove(this, recentId, from, to);
  }

  save(quietConflict?: boolean): Promise<void> {
    return save(this, quietConflict);
  }

  closeTab(stableId: string): Promise<void> {
    return closeTab(this, stableId);
  }

  leaveDocument(): Promise<boolean> {
    return leaveDocument(this);
  }

  openFileEditor(stableId: string, relPath: string): Promise<void> {
    return openFileEditor(this, stableId, relPath);
  }

  closeFileEditor(): Promise<boolean> {
    return closeFileEditor(this);
  }

  chooseEditor(relPath: string, stableId: string): Promise<void> {
    return chooseEditor(this, relPath, stableId);
  }

  newEditorFile(folder: string, kind: "canvas" | "csv"): Promise<void> {
    return newEditorFile(this, folder, kind);
  }

  reloadTree(): Promise<void> {
    return reloadTree(this);
  }

  revealInTree(relPath: string): Promise<void> {
    return revealInTree(this, relPath);
  }

  activate(node: TreeNode): Promise<void> {
    return activate(this, node);
  }

  moveTo(node: TreeNode, dest: string): Promise<void> {
    return moveTo(this, node, dest);
  }

  pickVault(): Promise<void> {
    return pickVault(this);
  }

  clearSearch(): void {
    clearSearch(this);
  }


}

// The editor with what it offers inside a note: links and media to insert,
// pasted images, and Ctrl-click (or Cmd-click) on a [[link]] to follow it.
function loadEditor(app: App): Promise<LoadedEditor> {
  return import("./editor").then((m) => {
    const host = app.session.elements.editorHost;
    const open = () => (app.vaults.current && app.session.doc ? { recentId: app.vaults.current.recentId, stableId: app.session.doc.stableId } : null);
    const notePaths = async () => (await app.tree.collectDocuments()).map((d) => d.relPath);
    // A note's headings for `[[note#`: the open note's as typed, another's as saved.
    const noteHeadings = async (relPath: string) => {
      const recentId = app.vaults.current?.recentId;
      if (!recentId) return [];
      if (app.session.doc?.relPath === relPath) return headingsOf(app.session.editor.text()).map((h) => h.text);
      const doc = (await app.tree.collectDocuments()).find((d) => d.relPath === relPath);
      if (!doc?.objectRef) return [];
      return headingsOf((await api.read(recentId, doc.objectRef.stableId)).text).map((h) => h.text);
    };
    const pick = async (kind: "image" | "video" | "audio") => {
      const doc = open();
      if (!doc) return null;
      try {
        return await (kind === "image" ? pickImages(doc) : pickMedia(doc, kind));
      } catch (error) {
        notify(failureText(error), "error", kind === "image" ? "图片无法插入" : "媒体无法插入");
        return null;
      }
    };
    const editor = new m.MarkdownEditor(host, (text) => onEdit(app, text), [m.inlineMenu([m.linkTrigger(notePaths, noteHeadings), m.slashTrigger(pick)])]);
    installImagePaste(
      host,
      open,
      () => editor.inserterNow(),
      (error) => notify(failureText(error), "error", "图片无法粘贴"),
    );
    host.addEventListener("mousedown", (e) => {
      if (!(e.ctrlKey || e.metaKey) || e.button !== 0) return;
      const view = editor.view;
      const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
      if (pos === null) return;
      const line = view.state.doc.lineAt(pos);
      const target = wikiAt(line.text, pos - line.from);
      const href = target ? null : markdownLinkAt(line.text, pos - line.from);
      if (!target && !href) return;
      e.preventDefault();
      if (target) void openLink(app.links, target);
      else void followHref(app.links, href!);
    });
    return { editor, renderMarkdown: m.renderMarkdown };
  });
}

// What the right panel's sections see of the knowledge workspace.
function panelContext(app: App): PanelContext {
  return {
    document: () => (app.session.doc && app.vaults.current ? { recentId: app.vaults.current.recentId, stableId: app.session.doc.stableId, relPath: app.session.doc.relPath, baseHash: app.session.doc.baseHash } : null),
    vault: () => app.vaults.current?.recentId ?? null,
    // While a draft is edited, the note's text is the one it started from.
    text: () => app.session.inRevision()?.noteText ?? (app.session.doc && app.session.editor ? app.session.editor.text() : ""),
    selection: () => (app.session.doc && app.session.editor ? app.session.editor.view.state.sliceDoc(app.session.editor.view.state.selection.main.from, app.session.editor.view.state.selection.main.to) : ""),
    selectionRange: () => {
      if (!app.session.doc || !app.session.editor) return null;
      const { from, to } = app.session.editor.view.state.selection.main;
      return from < to ? { from, to } : null;
    },
    openPath: (relPath) => openLink(app.links, relPath),
    jumpToLine: (line) => {
      if (!app.session.doc) return;
      const at = offsetOf(app.session.editor.text(), line, 1);
      app.session.editor.select(at, at);
      app.session.editor.focus();
    },
    flush: () => app.session.flush(),
    noteCreated: async () => {
      app.tree.forgetFiles();
      await reloadTree(app);
    },
    revising: () => app.session.inRevision() !== null,
    startRevision: () =>
      startRevision(app, () => app.session.flush(), () => {
        renderDocument(app);
        app.panel.refresh();
      }),
    replaceText: (text) => {
      if (!app.session.doc) return;
      if (dropRevision(app)) renderDocument(app);
      const view = app.session.editor.view;
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, userEvent: "input.paste" });
    },
    reload: async () => {
      const doc = app.session.doc;
      const vault = app.vaults.current;
      if (!doc || !vault) return;
      const content = await api.read(vault.recentId, doc.stableId);
      if (app.session.doc !== doc) return;
      if (doc.state === "clean" && !app.session.inRevision()) app.session.tookDiskText(doc, content.hash, content.text);
      else app.session.rebased(doc, content.hash);
      renderDocument(app);
      app.panel.refresh();
    },
  };
}

export function startApp(root: HTMLElement): App {
  const app = new App(root);
  const changed = vaultWatcher(app);
  on<VaultChange>("vault:changed", (change) => {
    changed(change);
    if (change.recentId === app.vaults.current?.recentId && kindOf(change.relPath)) extractionRunner(null).start(change.recentId);
  });
  return app;
}
