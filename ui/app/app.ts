// The workspace: vault switcher, document tree, editor with preview, search,
// trash and the quick switcher. The state lives here; each area keeps its
// behaviour in a module of its own.
import { pickArchiveOrWorkbook } from "./archive-view";
import { installImagePaste, pickImages, pickMedia } from "../knowledge/media";
import { api, type TreeNode, type VaultChange, type VaultEntry } from "./api";
import { PREVIEW_KEY, failureText, type OpenDocument } from "./app-common";
import { on } from "./bridge";
import { browserStorage, Drafts, type KeyValueStore } from "./drafts";
import { dropOn } from "./drag-drop";
import { h, notify } from "./dom";
import { closeActiveTab, onEdit, openDocument, renderDocument, renderSaveState, save, stepToTab, togglePreview } from "./editor-pane";
import { inRevision, revisionBar, saveRevision, startRevision, type RevisionSession } from "./revision-mode";
import { parentPath } from "./paths";
import type { MarkdownEditor } from "./editor";
import { icon } from "./icons";
import { collectDocuments, focusSearch, onSearchInput, onSearchKey, openHit, quickSwitch } from "./search-panel";
import { actionFor } from "./shortcuts";
import { showTrash } from "./trash-view";
import { drawRows, renderTree, findNode, loadFolder, newFolder, newNote, onTreeKey, reloadTree, showMenu, targetFolder, toggleHidden } from "./tree-view";
import { FileTree } from "./file-tree";
import { mountColumns, type Columns } from "./shell/layout";
import { mountShell, type Shell } from "./shell/navbar";
import { mountRightPanel, type RightPanel } from "./shell/right-panel";
import { installAgentPlaceholder } from "./panels/agent";
import { installBacklinks } from "./panels/backlinks";
import { installGraph } from "./graph/graph-view";
import { openLink, wikiAt, type LinkHost } from "./panels/links";
import { installOutline, outlineFollower } from "./panels/outline";
import { installProperties } from "./panels/properties";
import { installVersions } from "./panels/versions";
import { installFileActions } from "./file-actions";
import { offsetOf } from "./highlight";
import { flushDraft, flushSave } from "./draft-keeper";
import type { PanelContext } from "./shell/workspaces";
import { TabStrip } from "./tabs";
import { start, showVaults } from "./vault-list";
import { onVaultChanged } from "./watch";
import { extractionRunner, kindOf } from "./extraction/extraction-runner";
import { mountPropertyFilter } from "./property-filter";
import { installOutputActions } from "./output-actions";

export type { OpenDocument, SaveState } from "./app-common";

export class App {
  readonly storage: KeyValueStore | null = browserStorage();
  readonly drafts = new Drafts(this.storage);
  vaults: VaultEntry[] = [];
  vault: VaultEntry | null = null;
  readonly tree = new FileTree(() => void toggleHidden(this));
  selected: string | null = null;
  doc: OpenDocument | null = null;
  // The canvas or sheet file shown instead of a note (editors/host.ts).
  fileEditor: { stableId: string; relPath: string; state: string } | null = null;
  // Set while the open note is edited as a revision draft.
  revision: RevisionSession | null = null;
  preview = false;

  saveTimer: ReturnType<typeof setTimeout> | null = null;
  searchTimer: ReturnType<typeof setTimeout> | null = null;
  changeTimer: ReturnType<typeof setTimeout> | null = null;
  pendingChanges: VaultChange[] = [];
  allDocs: TreeNode[] | null = null;
  openSeq = 0;

  readonly root: HTMLElement;
  readonly vaultButton: HTMLButtonElement;
  readonly searchInput: HTMLInputElement;
  readonly results: HTMLElement;
  readonly docPath: HTMLElement;
  readonly saveState: HTMLElement;
  readonly editorHost: HTMLElement;
  readonly previewPane: HTMLElement;
  readonly emptyState: HTMLElement;
  readonly draftBar: HTMLElement;
  readonly previewToggle: HTMLButtonElement;
  editor!: MarkdownEditor;
  // The editor and the Markdown renderer load after the first frame.
  renderMarkdown: (text: string) => string = (text) => text;
  editorReady: Promise<void> | null = null;

  readonly tabs = new TabStrip();
  readonly columns: Columns;
  readonly panel: RightPanel;
  readonly shell: Shell;
  // After an edit: the outline follows the text, a moment later.
  readonly noteEdited: () => void;
  readonly links: LinkHost = {
    vault: () => this.vault?.recentId ?? null,
    noteFolder: () => (this.doc ? parentPath(this.doc.relPath) : ""),
    documents: () => collectDocuments(this),
    open: (doc) => openHit(this, doc, null),
    created: async () => {
      this.allDocs = null;
      await reloadTree(this);
    },
  };

  constructor(root: HTMLElement) {
    this.root = root;
    this.preview = this.storage?.getItem(PREVIEW_KEY) === "1";
    this.vaultButton = h("button", { id: "vault-switch", class: "vault-switch", title: "切换知识库", onclick: () => void showVaults(this) },
      h("span", { class: "vault-name" }, "知识库"), h("span", { class: "chevron", "aria-hidden": "true" }, "▾"));
    this.searchInput = h("input", { id: "search-input", class: "search-input", type: "search", placeholder: "搜索", "aria-label": "搜索笔记", spellcheck: "false", autocomplete: "off" });
    this.results = h("div", { id: "search-results", class: "results", hidden: true });
    this.docPath = h("div", { id: "doc-path", class: "doc-path" });
    this.saveState = h("span", { id: "save-state", class: "save-state" });
    this.editorHost = h("div", { id: "editor", class: "editor" });
    this.previewPane = h("article", { id: "preview", class: "preview markdown", hidden: true });
    this.previewToggle = h("button", { id: "toggle-preview", class: "btn btn-ghost", title: "预览 (Ctrl+E)", onclick: () => togglePreview(this) }, "预览");
    this.emptyState = h("div", { id: "empty", class: "empty-state" },
      h("div", { class: "empty-mark", "aria-hidden": "true" }, icon("edit", 40)),
      h("p", {}, "选择左侧的笔记开始阅读，或新建一篇。"),
      h("p", { class: "keys" }, h("kbd", {}, "Ctrl"), "+", h("kbd", {}, "N"), " 新建笔记　", h("kbd", {}, "Ctrl"), "+", h("kbd", {}, "P"), " 快速切换　", h("kbd", {}, "Ctrl"), "+", h("kbd", {}, "Shift"), "+", h("kbd", {}, "F"), " 搜索"));

    this.draftBar = revisionBar(() => void this.reviewRevision());
    const sidebar = h("aside", { class: "sidebar", id: "left-column" },
      h("div", { class: "sidebar-head" }, this.vaultButton,
        h("button", { id: "collapse-left", class: "icon-btn", title: "收起左栏", onclick: () => this.columns.toggle("left") }, icon("sidebar-left"))),
      h("div", { class: "search-box" }, icon("search", 14), this.searchInput),
      h("div", { class: "tree-toolbar" },
        h("span", { class: "section-label" }, "文件"),
        h("button", { id: "new-note", class: "icon-btn", title: "新建笔记 (Ctrl+N)", onclick: () => void newNote(this) }, icon("new-note")),
        h("button", { id: "new-folder", class: "icon-btn", title: "新建文件夹", onclick: () => void newFolder(this, targetFolder(this)) }, icon("new-folder")),
        h("button", { id: "open-archive", class: "btn btn-ghost", title: "查看压缩包或表格…", onclick: () => pickArchiveOrWorkbook() }, "查看…"),
        this.tree.hiddenToggle),
      this.tree.element,
      this.results,
      h("footer", { class: "sidebar-footer" },
        h("button", { id: "open-trash", class: "btn btn-ghost footer-btn", onclick: () => void showTrash(this) }, icon("trash"), h("span", {}, "废纸篓"))));
    const main = h("main", { class: "main", id: "center-column" },
      this.tabs.bar,
      h("header", { class: "doc-header" },
        h("button", { id: "toggle-left", class: "icon-btn column-toggle", title: "显示或收起左栏", onclick: () => this.columns.toggle("left") }, icon("sidebar-left")),
        this.docPath, this.saveState, this.previewToggle,
        h("button", { id: "save", class: "btn btn-ghost", title: "保存 (Ctrl+S)", onclick: () => void save(this) }, "保存"),
        h("button", { id: "toggle-right", class: "icon-btn column-toggle", title: "显示或收起右栏", onclick: () => this.columns.toggle("right") }, icon("sidebar-right"))),
      this.draftBar,
      h("div", { class: "doc-body" }, this.editorHost, this.previewPane),
      this.emptyState);
    installProperties();
    installOutline();
    installBacklinks();
    installGraph(() => {
      this.allDocs = null;
      return collectDocuments(this);
    });
    installVersions();
    installAgentPlaceholder();
    installFileActions();
    installOutputActions();
    mountPropertyFilter(this, sidebar.querySelector(".search-box")!, () => onSearchInput(this));
    this.panel = mountRightPanel(panelContext(this), this.storage);
    this.noteEdited = outlineFollower(this.panel);
    const leftHandle = h("div", { class: "column-handle", id: "left-handle", role: "separator", "aria-orientation": "vertical", title: "拖动调整宽度，双击恢复" });
    const rightHandle = h("div", { class: "column-handle", id: "right-handle", role: "separator", "aria-orientation": "vertical", title: "拖动调整宽度，双击恢复" });
    const knowledge = h("div", { class: "columns", id: "knowledge-columns" }, sidebar, leftHandle, main, rightHandle, this.panel.element);
    this.shell = mountShell(root, knowledge, () => void showVaults(this), this.storage);
    this.columns = mountColumns(knowledge, leftHandle, rightHandle, this.storage);
    const tree = this.tree;
    tree.element.addEventListener("scroll", () => {
      if (tree.frame) return;
      tree.frame = requestAnimationFrame(() => {
        tree.frame = 0;
        drawRows(this);
      });
    });
    tree.element.addEventListener("keydown", (e) => onTreeKey(this, e));

    this.searchInput.addEventListener("input", () => onSearchInput(this));
    this.searchInput.addEventListener("keydown", (e) => onSearchKey(this, e));
    document.addEventListener("keydown", (e) => this.onKey(e));
    window.addEventListener("pagehide", () => flushDraft(this));
    tree.element.addEventListener("contextmenu", (e) => {
      if (e.target === tree.element) {
        e.preventDefault();
        showMenu(this, e.clientX, e.clientY, null);
      }
    });
    renderDocument(this);
  }

  loadEditor(): Promise<void> {
    this.editorReady ??= import("./editor").then((m) => {
      this.renderMarkdown = m.renderMarkdown;
      const notePaths = async () => (await collectDocuments(this)).map((d) => d.relPath);
      const pick = async (kind: "image" | "video" | "audio") => {
        const doc = this.vault && this.doc ? { recentId: this.vault.recentId, stableId: this.doc.stableId } : null;
        if (!doc) return null;
        try {
          return await (kind === "image" ? pickImages(doc) : pickMedia(doc, kind));
        } catch (error) {
          notify(failureText(error), "error", kind === "image" ? "图片无法插入" : "媒体无法插入");
          return null;
        }
      };
      this.editor = new m.MarkdownEditor(this.editorHost, (text) => onEdit(this, text), [m.inlineMenu([m.linkTrigger(notePaths), m.slashTrigger(pick)])]);
      installImagePaste(
        this.editorHost,
        () => (this.vault && this.doc ? { recentId: this.vault.recentId, stableId: this.doc.stableId } : null),
        (md) => this.editor.view.dispatch(this.editor.view.state.replaceSelection(md)),
        (error) => notify(failureText(error), "error", "图片无法粘贴"),
      );
      // Ctrl-click (or Cmd-click) on a [[link]] opens it.
      this.editorHost.addEventListener("mousedown", (e) => {
        if (!(e.ctrlKey || e.metaKey) || e.button !== 0) return;
        const view = this.editor.view;
        const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
        if (pos === null) return;
        const line = view.state.doc.lineAt(pos);
        const target = wikiAt(line.text, pos - line.from);
        if (!target) return;
        e.preventDefault();
        void openLink(this.links, target);
      });
    });
    return this.editorReady;
  }

  onKey(e: KeyboardEvent): void {
    if (document.querySelector(".backdrop") && actionFor(e) !== "save") return;
    const action = actionFor(e);
    if (!action) return;
    if (action === "escape") {
      document.querySelector(".menu")?.remove();
      return;
    }
    e.preventDefault();
    if (action === "new-note") void newNote(this);
    else if (action === "save") void save(this);
    else if (action === "search") focusSearch(this);
    else if (action === "quick-switch") void quickSwitch(this);
    else if (action === "toggle-preview" && this.doc) togglePreview(this);
    else if (action === "close-tab") void closeActiveTab(this);
    else if (action === "next-tab" || action === "previous-tab") void stepToTab(this, action === "next-tab" ? 1 : -1);
  }

  start(): Promise<void> {
    return start(this);
  }


  renderSaveState(): void {
    renderSaveState(this);
  }

  // The draft stored as it stands, shown in the versions panel beside the note.
  async reviewRevision(): Promise<void> {
    const session = inRevision(this);
    if (!session) return;
    await saveRevision(this, session);
    if (!this.columns.state.rightOpen) this.columns.toggle("right");
    this.panel.show("versions");
    await this.panel.settled();
    const row = this.root.querySelector<HTMLElement>("#versions-list .version-draft");
    if (row) row.click();
    else notify("草稿和笔记的内容还一样，没有要写回的改动。");
  }

  renderAfterReload(): void {
    renderDocument(this);
    renderTree(this);
    this.panel.refresh();
  }

  findNode(relPath: string): TreeNode | undefined {
    return findNode(this, relPath);
  }

  dropOn(dragged: string, target: TreeNode, zone: "before" | "after" | "into"): Promise<void> {
    return dropOn(this, dragged, target, zone);
  }

  openNote(stableId: string, relPath: string): Promise<void> {
    return openDocument(this, stableId, relPath);
  }

  // A note's tree entry, its folder listed first when needed.
  async nodeAt(relPath: string): Promise<TreeNode | undefined> {
    const folder = parentPath(relPath);
    if (!this.tree.loaded(folder)) await loadFolder(this, folder);
    return findNode(this, relPath);
  }

  onVaultChanged(change: VaultChange): void {
    onVaultChanged(this, change);
  }
}

// What the right panel's sections see of the knowledge workspace.
function panelContext(app: App): PanelContext {
  return {
    document: () => (app.doc && app.vault ? { recentId: app.vault.recentId, stableId: app.doc.stableId, relPath: app.doc.relPath, baseHash: app.doc.baseHash } : null),
    vault: () => app.vault?.recentId ?? null,
    // While a draft is edited, the note's text is the one it started from.
    text: () => inRevision(app)?.noteText ?? (app.doc && app.editor ? app.editor.text() : ""),
    selection: () => (app.doc && app.editor ? app.editor.view.state.sliceDoc(app.editor.view.state.selection.main.from, app.editor.view.state.selection.main.to) : ""),
    selectionRange: () => {
      if (!app.doc || !app.editor) return null;
      const { from, to } = app.editor.view.state.selection.main;
      return from < to ? { from, to } : null;
    },
    openPath: (relPath) => openLink(app.links, relPath),
    jumpToLine: (line) => {
      if (!app.doc) return;
      const at = offsetOf(app.editor.text(), line, 1);
      app.editor.select(at, at);
      app.editor.focus();
    },
    flush: () => flushSave(app),
    noteCreated: async () => {
      app.allDocs = null;
      await reloadTree(app);
    },
    revising: () => inRevision(app) !== null,
    startRevision: () =>
      startRevision(app, () => flushSave(app), () => {
        renderDocument(app);
        app.panel.refresh();
      }),
    replaceText: (text) => {
      if (!app.doc) return;
      // The text taken back ends draft mode: from here on it is the note's.
      const session = inRevision(app);
      if (session?.timer) clearTimeout(session.timer);
      if (session) {
        app.revision = null;
        renderDocument(app);
      }
      const view = app.editor.view;
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, userEvent: "input.paste" });
    },
    reload: async () => {
      const doc = app.doc;
      const vault = app.vault;
      if (!doc || !vault) return;
      const content = await api.read(vault.recentId, doc.stableId);
      if (app.doc !== doc) return;
      doc.baseHash = content.hash;
      if (doc.state === "clean" && !inRevision(app)) app.editor.load(content.text, Math.min(app.editor.view.state.selection.main.head, content.text.length));
      app.renderAfterReload();
    },
  };
}

export function startApp(root: HTMLElement): App {
  const app = new App(root);
  on<VaultChange>("vault:changed", (change) => {
    app.onVaultChanged(change);
    if (change.recentId === app.vault?.recentId && kindOf(change.relPath)) extractionRunner(null).start(change.recentId);
  });
  return app;
}
