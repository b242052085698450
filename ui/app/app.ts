// The workspace: vault switcher, document tree, editor with preview, search,
// trash and the quick switcher.
import { pickArchiveOrWorkbook } from "./archive-view";
import { installImagePaste } from "../knowledge/media";
import { api, type DocumentContent, type MoveFolder, type NavigationOrder, type SearchDocument, type SearchMatch, type TreeNode, type VaultChange, type VaultEntry } from "./api";
import { CommandError, on } from "./bridge";
import { browserStorage, Drafts, type KeyValueStore } from "./drafts";
import { clear, confirmDialog, dialog, h, notify, promptDialog, withProgress } from "./dom";
import type { MarkdownEditor } from "./editor";
import { icon } from "./icons";
import { rankPaths } from "./fuzzy";
import { offsetOf, searchableQuery, splitHighlight } from "./highlight";
import { baseName, freshNoteName, isMarkdown, isWithin, joinPath, noteFileName, parentPath, rebase, stem } from "./paths";
import { actionFor } from "./shortcuts";
import { orderSiblings, reorder } from "./tree-order";
import { startReader } from "./reader";
import { mountTaskConsents } from "../tasks/task-progress";

type SaveState = "clean" | "dirty" | "saving" | "conflict";

interface OpenDocument {
  stableId: string;
  relPath: string;
  baseHash: string;
  state: SaveState;
}

const AUTOSAVE_MS = 1200;
const SEARCH_DEBOUNCE_MS = 120;
const HOME_CONFIRMED_KEY = "ostrel.homeConfirmed";
const LAST_VAULT_KEY = "ostrel.lastVault";
const PREVIEW_KEY = "ostrel.preview";
const LAST_DOC_KEY = "ostrel.lastDocument.";
const QUICK_SWITCH_LIMIT = 5000;

function failureText(error: unknown): string {
  if (error instanceof CommandError) return error.failure.message;
  if (error instanceof Error) return error.message;
  return String(error);
}

function formatTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function highlighted(text: string, start: number, end: number): HTMLElement {
  const span = h("span", { class: "hl-text" });
  for (const part of splitHighlight(text, start, end)) span.append(part.hit ? h("mark", {}, part.text) : part.text);
  return span;
}

// The editor and the Markdown renderer load after the first frame.
let renderMarkdown: (text: string) => string = (text) => text;

function shownName(name: string): string {
  return isMarkdown(name) ? stem(name) : name;
}

export class App {
  readonly storage: KeyValueStore | null = browserStorage();
  readonly drafts = new Drafts(this.storage);
  vaults: VaultEntry[] = [];
  vault: VaultEntry | null = null;
  order: NavigationOrder = { version: 1, revision: "", folders: {} };
  readonly children = new Map<string, TreeNode[]>();
  readonly expanded = new Set<string>([""]);
  showHidden = false;
  selected: string | null = null;
  doc: OpenDocument | null = null;
  preview = false;

  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private searchTimer: ReturnType<typeof setTimeout> | null = null;
  private changeTimer: ReturnType<typeof setTimeout> | null = null;
  private pendingChanges: VaultChange[] = [];
  private allDocs: TreeNode[] | null = null;
  private dragPath: string | null = null;
  private openSeq = 0;

  readonly root: HTMLElement;
  readonly vaultButton: HTMLButtonElement;
  readonly searchInput: HTMLInputElement;
  readonly tree: HTMLElement;
  readonly results: HTMLElement;
  readonly docPath: HTMLElement;
  readonly saveState: HTMLElement;
  readonly editorHost: HTMLElement;
  readonly previewPane: HTMLElement;
  readonly emptyState: HTMLElement;
  readonly hiddenToggle: HTMLButtonElement;
  readonly previewToggle: HTMLButtonElement;
  editor!: MarkdownEditor;
  private editorReady: Promise<void> | null = null;

  constructor(root: HTMLElement) {
    this.root = root;
    this.preview = this.storage?.getItem(PREVIEW_KEY) === "1";
    this.vaultButton = h("button", { id: "vault-switch", class: "vault-switch", title: "切换知识库", onclick: () => void this.showVaults() },
      h("span", { class: "vault-name" }, "知识库"), h("span", { class: "chevron", "aria-hidden": "true" }, "▾"));
    this.searchInput = h("input", { id: "search-input", class: "search-input", type: "search", placeholder: "搜索", "aria-label": "搜索笔记", spellcheck: "false", autocomplete: "off" });
    this.hiddenToggle = h("button", { id: "toggle-hidden", class: "icon-btn", title: "显示隐藏文件", "aria-pressed": "false", onclick: () => void this.toggleHidden() }, icon("eye"));
    this.tree = h("div", { id: "tree", class: "tree", role: "tree", "aria-label": "文件" });
    this.results = h("div", { id: "search-results", class: "results", hidden: true });
    this.docPath = h("div", { id: "doc-path", class: "doc-path" });
    this.saveState = h("span", { id: "save-state", class: "save-state" });
    this.editorHost = h("div", { id: "editor", class: "editor" });
    this.previewPane = h("article", { id: "preview", class: "preview markdown", hidden: true });
    this.previewToggle = h("button", { id: "toggle-preview", class: "btn btn-ghost", title: "预览 (Ctrl+E)", onclick: () => this.togglePreview() }, "预览");
    this.emptyState = h("div", { id: "empty", class: "empty-state" },
      h("div", { class: "empty-mark", "aria-hidden": "true" }, icon("edit", 40)),
      h("p", {}, "选择左侧的笔记开始阅读，或新建一篇。"),
      h("p", { class: "keys" }, h("kbd", {}, "Ctrl"), "+", h("kbd", {}, "N"), " 新建笔记　", h("kbd", {}, "Ctrl"), "+", h("kbd", {}, "P"), " 快速切换　", h("kbd", {}, "Ctrl"), "+", h("kbd", {}, "Shift"), "+", h("kbd", {}, "F"), " 搜索"));

    const sidebar = h("aside", { class: "sidebar" },
      h("div", { class: "titlebar-space" }),
      this.vaultButton,
      h("div", { class: "search-box" }, icon("search", 14), this.searchInput),
      h("div", { class: "tree-toolbar" },
        h("span", { class: "section-label" }, "文件"),
        h("button", { id: "new-note", class: "icon-btn", title: "新建笔记 (Ctrl+N)", onclick: () => void this.newNote() }, icon("new-note")),
        h("button", { id: "new-folder", class: "icon-btn", title: "新建文件夹", onclick: () => void this.newFolder(this.targetFolder()) }, icon("new-folder")),
        h("button", { id: "open-archive", class: "btn btn-ghost", title: "查看压缩包或表格…", onclick: () => pickArchiveOrWorkbook() }, "查看…"),
        this.hiddenToggle),
      this.tree,
      this.results,
      h("footer", { class: "sidebar-footer" },
        h("button", { id: "open-trash", class: "btn btn-ghost footer-btn", onclick: () => void this.showTrash() }, icon("trash"), h("span", {}, "回收站"))));
    const main = h("main", { class: "main" },
      h("header", { class: "doc-header" }, this.docPath, this.saveState, this.previewToggle,
        h("button", { id: "save", class: "btn btn-ghost", title: "保存 (Ctrl+S)", onclick: () => void this.save() }, "保存")),
      h("div", { class: "doc-body" }, this.editorHost, this.previewPane),
      this.emptyState);
    root.append(h("div", { class: "shell" }, sidebar, main));

    this.searchInput.addEventListener("input", () => this.onSearchInput());
    this.searchInput.addEventListener("keydown", (e) => this.onSearchKey(e));
    document.addEventListener("keydown", (e) => this.onKey(e));
    window.addEventListener("pagehide", () => this.flushDraft());
    this.tree.addEventListener("contextmenu", (e) => {
      if (e.target === this.tree) {
        e.preventDefault();
        this.showMenu(e.clientX, e.clientY, null);
      }
    });
    this.renderDocument();
  }

  // ---- start-up and vaults ----

  loadEditor(): Promise<void> {
    this.editorReady ??= import("./editor").then((m) => {
      renderMarkdown = m.renderMarkdown;
      this.editor = new m.MarkdownEditor(this.editorHost, (text) => this.onEdit(text));
      installImagePaste(this.editorHost, () => (this.vault && this.doc ? { recentId: this.vault.recentId, stableId: this.doc.stableId } : null), (md) => this.editor.view.dispatch(this.editor.view.state.replaceSelection(md)), (error) => notify(failureText(error), "error", "图片无法粘贴"));
    });
    return this.editorReady;
  }

  async start(): Promise<void> {
    startReader(document.body, this.root.querySelector(".sidebar-footer"));
    mountTaskConsents(document.body);
    this.loadEditor().catch((error: unknown) => notify(failureText(error), "error", "编辑器无法加载"));
    let home: VaultEntry | null = null;
    try {
      home = (await api.resolveHome()).vault;
    } catch (error) {
      notify(failureText(error), "error", "无法准备主知识库");
    }
    if (home && this.storage?.getItem(HOME_CONFIRMED_KEY) !== home.recentId) {
      const confirmed = await this.confirmHome(home);
      if (confirmed) home = confirmed;
    }
    await this.refreshVaults();
    const last = this.storage?.getItem(LAST_VAULT_KEY);
    const pick = this.vaults.find((v) => v.recentId === last && v.availability === "ok") ?? home ?? this.vaults[0] ?? null;
    if (pick) await this.openVault(pick);
    else this.renderTree();
  }

  private async confirmHome(proposal: VaultEntry): Promise<VaultEntry | null> {
    const body = h("div", { class: "welcome" },
      h("p", {}, "Ostrel 把你的笔记保存为普通的 Markdown 文件。主知识库将放在："),
      h("p", { class: "location" }, proposal.displayLocation),
      h("p", { class: "muted" }, "你也可以新建一个空白知识库，或选择已有的文件夹。"));
    for (;;) {
      const d = dialog<"accept-proposal" | "create-fresh" | "pick">("欢迎使用 Ostrel", body, [
        { label: "选择其他文件夹…", value: "pick" },
        { label: "新建空白知识库", value: "create-fresh" },
        { label: "使用此位置", value: "accept-proposal", kind: "primary" },
      ], { id: "welcome" });
      const choice = (await d.done) ?? "accept-proposal";
      try {
        const receipt = await withProgress("正在准备知识库…", () => api.confirmHome(choice));
        if (!receipt) continue; // the folder dialog was cancelled: ask again
        this.storage?.setItem(HOME_CONFIRMED_KEY, receipt.vault.recentId);
        // The help vault of a first install joins the list beside the Home vault.
        await api.initialVault().catch((error: unknown) => notify(failureText(error), "error", "无法准备帮助知识库"));
        return receipt.vault;
      } catch (error) {
        notify(failureText(error), "error", "无法设置主知识库");
      }
    }
  }

  async refreshVaults(): Promise<void> {
    try {
      this.vaults = await api.listRecent();
    } catch (error) {
      notify(failureText(error), "error", "无法读取知识库列表");
    }
  }

  async openVault(vault: VaultEntry): Promise<void> {
    await this.leaveDocument();
    this.vault = vault;
    this.storage?.setItem(LAST_VAULT_KEY, vault.recentId);
    this.children.clear();
    this.expanded.clear();
    this.expanded.add("");
    this.allDocs = null;
    this.selected = null;
    this.doc = null;
    this.showHidden = false;
    this.hiddenToggle.setAttribute("aria-pressed", "false");
    this.clearSearch();
    (this.vaultButton.querySelector(".vault-name") as HTMLElement).textContent = vault.displayName;
    this.renderDocument();
    await withProgress("正在打开知识库…", async () => {
      await Promise.all([this.loadOrder(), this.loadFolder("")]);
    });
    this.renderTree();
    await this.reopenLastDocument(vault.recentId);
    try {
      await api.watchStart(vault.recentId);
    } catch (error) {
      notify(failureText(error), "error", "无法监视知识库的变化");
    }
  }

  // The note open when the window last closed, with any draft it left.
  private async reopenLastDocument(recentId: string): Promise<void> {
    const raw = this.storage?.getItem(LAST_DOC_KEY + recentId);
    if (!raw || this.doc) return;
    try {
      const last = JSON.parse(raw) as { stableId: string; relPath: string };
      const content = await api.read(recentId, last.stableId);
      if (this.vault?.recentId !== recentId || this.doc) return;
      await this.revealFolder(parentPath(content.relPath));
      await this.openDocument(last.stableId, content.relPath);
    } catch {
      this.storage?.removeItem(LAST_DOC_KEY + recentId);
    }
  }

  private async revealFolder(folder: string): Promise<void> {
    const chain = folder === "" ? [] : folder.split("/").map((_, i, a) => a.slice(0, i + 1).join("/"));
    for (const f of chain) {
      this.expanded.add(f);
      if (!this.children.has(f)) await this.loadFolder(f);
    }
  }

  private async showVaults(): Promise<void> {
    await this.refreshVaults();
    const list = h("div", { class: "vault-list", role: "list" });
    let d: ReturnType<typeof dialog<string>> | null = null;
    const render = () => {
      clear(list);
      for (const v of this.vaults) {
        const current = v.recentId === this.vault?.recentId;
        list.append(h("div", { class: `vault-item${current ? " current" : ""}`, role: "listitem", "data-recent-id": v.recentId },
          h("button", { class: "vault-open", disabled: v.availability !== "ok", onclick: () => { d?.close(null); void this.openVault(v); } },
            h("span", { class: "vault-title" }, v.displayName, v.home ? h("span", { class: "badge" }, "主知识库") : null, v.availability === "stale" ? h("span", { class: "badge badge-warn" }, "不可用") : null),
            h("span", { class: "vault-location" }, v.displayLocation)),
          h("button", { class: "icon-btn vault-rename", title: "重命名", onclick: () => void rename(v) }, icon("rename")),
          h("button", { class: "icon-btn vault-forget", title: "从列表移除", onclick: () => void forget(v) }, icon("forget"))));
      }
    };
    const rename = async (v: VaultEntry) => {
      const name = await promptDialog("重命名知识库", "显示名称", v.displayName, "重命名");
      if (name === null) return;
      try {
        const entry = await api.renameVault(v.recentId, name);
        if (entry && this.vault?.recentId === entry.recentId) {
          this.vault = entry;
          (this.vaultButton.querySelector(".vault-name") as HTMLElement).textContent = entry.displayName;
        }
        await this.refreshVaults();
        render();
      } catch (error) {
        notify(failureText(error), "error", "重命名失败");
      }
    };
    const forget = async (v: VaultEntry) => {
      const ok = await confirmDialog("从列表移除", `“${v.displayName}”将不再出现在列表中。文件夹和其中的文件不会被删除。`, "移除", true);
      if (!ok) return;
      try {
        await api.forgetVault(v.recentId);
        await this.refreshVaults();
        render();
        if (this.vault?.recentId === v.recentId) {
          d?.close(null);
          const next = this.vaults.find((x) => x.availability === "ok") ?? (await api.resolveHome()).vault;
          await this.refreshVaults();
          await this.openVault(next);
        }
      } catch (error) {
        notify(failureText(error), "error", "移除失败");
      }
    };
    render();
    d = dialog<string>("知识库", list, [{ label: "打开文件夹…", value: "pick", kind: "primary" }], { id: "vaults" });
    if ((await d.done) === "pick") await this.pickVault();
  }

  async pickVault(): Promise<void> {
    try {
      const entry = await withProgress("正在打开文件夹…", () => api.pickVault());
      if (!entry) return;
      await this.refreshVaults();
      await this.openVault(entry);
    } catch (error) {
      notify(failureText(error), "error", "无法打开文件夹");
    }
  }

  // ---- the tree ----

  private async loadOrder(): Promise<void> {
    if (!this.vault) return;
    try {
      this.order = await api.readOrder(this.vault.recentId);
    } catch (error) {
      this.order = { version: 1, revision: "", folders: {} };
      notify(failureText(error), "error", "无法读取排序");
    }
  }

  private async loadFolder(folder: string): Promise<void> {
    if (!this.vault) return;
    const recentId = this.vault.recentId;
    try {
      const nodes = await api.list(recentId, folder);
      if (this.vault?.recentId === recentId) this.children.set(folder, nodes);
    } catch (error) {
      this.children.delete(folder);
      this.expanded.delete(folder);
      if (folder === "") notify(failureText(error), "error", "无法列出文件");
    }
  }

  private async reloadTree(): Promise<void> {
    const folders = [...this.expanded];
    await Promise.all([this.loadOrder(), ...folders.map((f) => this.loadFolder(f))]);
    this.allDocs = null;
    this.renderTree();
  }

  private sorted(folder: string): TreeNode[] {
    return orderSiblings(this.children.get(folder) ?? [], this.order.folders[folder]);
  }

  renderTree(): void {
    const scroll = this.tree.scrollTop;
    clear(this.tree);
    if (!this.vault) {
      this.tree.append(h("div", { class: "tree-empty" }, "没有打开的知识库。", h("button", { class: "btn btn-ghost", onclick: () => void this.pickVault() }, "打开文件夹…")));
      return;
    }
    const top = this.sorted("");
    if (top.length === 0 && this.children.has("")) {
      this.tree.append(h("div", { class: "tree-empty" }, "这个知识库还是空的。", h("button", { class: "btn btn-ghost", onclick: () => void this.newNote() }, "新建笔记")));
    }
    const add = (folder: string, depth: number) => {
      for (const node of this.sorted(folder)) {
        this.tree.append(this.row(node, depth));
        if (node.directory && this.expanded.has(node.relPath)) add(node.relPath, depth + 1);
      }
    };
    add("", 0);
    this.tree.scrollTop = scroll;
  }

  private row(node: TreeNode, depth: number): HTMLElement {
    const isOpen = node.directory && this.expanded.has(node.relPath);
    const dirty = !node.directory && node.objectRef && this.vault ? this.drafts.has(this.vault.recentId, node.objectRef.stableId) : false;
    const active = this.doc?.relPath === node.relPath;
    const label = node.directory || !isMarkdown(node.name) ? node.name : stem(node.name);
    const el = h("div", {
      class: `row${active ? " active" : ""}${this.selected === node.relPath ? " selected" : ""}${node.name.startsWith(".") ? " hidden-entry" : ""}`,
      role: "treeitem",
      tabindex: "-1",
      draggable: "true",
      "data-path": node.relPath,
      "data-kind": node.directory ? "folder" : "file",
      "aria-expanded": node.directory ? String(isOpen) : undefined,
      style: `--depth:${depth}`,
      title: node.relPath,
    },
      h("span", { class: "twisty", "aria-hidden": "true" }, node.directory ? (isOpen ? "▾" : "▸") : ""),
      h("span", { class: `icon ${node.directory ? "icon-folder" : isMarkdown(node.name) ? "icon-note" : "icon-file"}`, "aria-hidden": "true" }),
      h("span", { class: "row-label" }, label),
      dirty ? h("span", { class: "dirty-dot", title: "有未保存的更改" }, "●") : null,
      h("button", { class: "row-more", title: "更多操作", tabindex: "-1", onclick: (e: Event) => { e.stopPropagation(); const r = (e.currentTarget as HTMLElement).getBoundingClientRect(); this.showMenu(r.left, r.bottom, node); } }, icon("more")));
    el.addEventListener("click", () => void this.activate(node));
    el.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      this.selected = node.relPath;
      this.showMenu(e.clientX, e.clientY, node);
    });
    el.addEventListener("dragstart", (e) => {
      this.dragPath = node.relPath;
      e.dataTransfer?.setData("text/plain", node.relPath);
      if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
      el.classList.add("dragging");
    });
    el.addEventListener("dragend", () => {
      this.dragPath = null;
      el.classList.remove("dragging");
      this.tree.querySelectorAll(".drop-before, .drop-after, .drop-into").forEach((x) => x.classList.remove("drop-before", "drop-after", "drop-into"));
    });
    el.addEventListener("dragover", (e) => {
      const zone = this.dropZone(e, el, node);
      if (!zone) return;
      e.preventDefault();
      el.classList.toggle("drop-before", zone === "before");
      el.classList.toggle("drop-after", zone === "after");
      el.classList.toggle("drop-into", zone === "into");
    });
    el.addEventListener("dragleave", () => el.classList.remove("drop-before", "drop-after", "drop-into"));
    el.addEventListener("drop", (e) => {
      const zone = this.dropZone(e, el, node);
      el.classList.remove("drop-before", "drop-after", "drop-into");
      if (!zone || !this.dragPath) return;
      e.preventDefault();
      void this.dropOn(this.dragPath, node, zone);
    });
    return el;
  }

  private dropZone(e: DragEvent, el: HTMLElement, target: TreeNode): "before" | "after" | "into" | null {
    const dragged = this.dragPath;
    if (!dragged || dragged === target.relPath || isWithin(target.relPath, dragged)) return null;
    const r = el.getBoundingClientRect();
    const y = (e.clientY - r.top) / r.height;
    const sameParent = parentPath(dragged) === parentPath(target.relPath);
    if (target.directory && (!sameParent || (y > 0.25 && y < 0.75))) return parentPath(dragged) === target.relPath ? null : "into";
    if (!sameParent) return null;
    return y < 0.5 ? "before" : "after";
  }

  async dropOn(dragged: string, target: TreeNode, zone: "before" | "after" | "into"): Promise<void> {
    if (!this.vault) return;
    const folder = parentPath(dragged);
    const node = (this.children.get(folder) ?? []).find((n) => n.relPath === dragged);
    if (!node) return;
    if (zone === "into") {
      await this.moveTo(node, target.relPath);
      return;
    }
    const names = this.sorted(folder).map((n) => n.name);
    const next = reorder(names, baseName(dragged), target.name, zone === "after");
    try {
      this.order = await api.writeOrder(this.vault.recentId, folder, next, this.order.revision);
    } catch (error) {
      notify(failureText(error), "error", "无法调整顺序");
      await this.loadOrder();
    }
    this.renderTree();
  }

  private async activate(node: TreeNode): Promise<void> {
    this.selected = node.relPath;
    if (node.directory) {
      if (this.expanded.has(node.relPath)) this.expanded.delete(node.relPath);
      else {
        this.expanded.add(node.relPath);
        if (!this.children.has(node.relPath)) await this.loadFolder(node.relPath);
      }
      this.renderTree();
      return;
    }
    if (!node.objectRef) {
      notify("这个文件没有可用的文档标识，无法打开。", "error");
      return;
    }
    if (!isMarkdown(node.name) && !/\.(txt|csv|json|ya?ml|toml|ini|log)$/i.test(node.name)) {
      notify(`“${node.name}”不是文本笔记，这里只能打开 Markdown 和纯文本文件。`, "info");
      this.renderTree();
      return;
    }
    await this.openDocument(node.objectRef.stableId, node.relPath);
  }

  private targetFolder(): string {
    const sel = this.selected;
    if (sel !== null) {
      const node = this.findNode(sel);
      if (node?.directory) return node.relPath;
      return parentPath(sel);
    }
    return this.doc ? parentPath(this.doc.relPath) : "";
  }

  findNode(relPath: string): TreeNode | undefined {
    return (this.children.get(parentPath(relPath)) ?? []).find((n) => n.relPath === relPath);
  }

  private async toggleHidden(): Promise<void> {
    if (!this.vault) return;
    try {
      const receipt = await api.setShowHidden(this.vault.recentId, !this.showHidden);
      this.showHidden = receipt.showHidden;
      this.hiddenToggle.setAttribute("aria-pressed", String(this.showHidden));
      this.hiddenToggle.classList.toggle("on", this.showHidden);
      this.hiddenToggle.title = this.showHidden ? "隐藏隐藏文件" : "显示隐藏文件";
      await this.reloadTree();
    } catch (error) {
      notify(failureText(error), "error", "无法切换隐藏文件");
    }
  }

  private showMenu(x: number, y: number, node: TreeNode | null): void {
    document.querySelector(".menu")?.remove();
    const items: [string, string, () => void, boolean?][] = [];
    const folder = node ? (node.directory ? node.relPath : parentPath(node.relPath)) : "";
    items.push(["new-note", "新建笔记", () => void this.newNote(folder)]);
    items.push(["new-folder", "新建文件夹", () => void this.newFolder(folder)]);
    if (node) {
      items.push(["rename", "重命名…", () => void this.renameNode(node)]);
      items.push(["move", "移动到…", () => void this.moveNode(node)]);
      items.push(["duplicate", "创建副本", () => void this.duplicateNode(node)]);
      items.push(["trash", "移到回收站", () => void this.trashNode(node), true]);
    }
    const menu = h("div", { class: "menu", role: "menu", style: `left:${Math.min(x, window.innerWidth - 200)}px;top:${Math.min(y, window.innerHeight - 220)}px` });
    for (const [id, label, act, danger] of items) {
      menu.append(h("button", { class: `menu-item${danger ? " danger" : ""}`, role: "menuitem", "data-action": id, onclick: () => { menu.remove(); act(); } }, label));
    }
    const dismiss = (e: Event) => {
      if (!menu.contains(e.target as Node)) {
        menu.remove();
        document.removeEventListener("mousedown", dismiss, true);
      }
    };
    document.addEventListener("mousedown", dismiss, true);
    document.body.append(menu);
    (menu.firstElementChild as HTMLElement | null)?.focus();
  }

  async newNote(folder = this.targetFolder()): Promise<void> {
    if (!this.vault) return;
    if (folder !== "" && !this.children.has(folder)) await this.loadFolder(folder);
    const taken = (this.children.get(folder) ?? []).map((n) => n.name);
    const typed = await promptDialog("新建笔记", "名称", stem(freshNoteName(taken)), "创建");
    if (typed === null) return;
    const relPath = joinPath(folder, noteFileName(typed));
    try {
      const receipt = await api.create(this.vault.recentId, relPath, "");
      if (folder !== "") this.expanded.add(folder);
      await this.reloadTree();
      this.selected = receipt.relPath;
      await this.openDocument(receipt.objectRef.stableId, receipt.relPath);
      this.editor.focus();
    } catch (error) {
      notify(failureText(error), "error", "无法创建笔记");
    }
  }

  async newFolder(parent: string): Promise<void> {
    if (!this.vault) return;
    const name = await promptDialog("新建文件夹", "名称", "新建文件夹", "创建");
    if (name === null) return;
    try {
      const receipt = await api.createFolder(this.vault.recentId, parent, name);
      if (parent !== "") this.expanded.add(parent);
      this.selected = receipt.relPath;
      await this.reloadTree();
    } catch (error) {
      notify(failureText(error), "error", "无法创建文件夹");
    }
  }

  async renameNode(node: TreeNode): Promise<void> {
    if (!this.vault) return;
    const typed = await promptDialog(node.directory ? "重命名文件夹" : "重命名笔记", "新名称", node.name, "重命名");
    if (typed === null || typed === node.name) return;
    const newName = !node.directory && isMarkdown(node.name) && !typed.includes(".") ? `${typed}.md` : typed;
    await this.flushSave();
    try {
      const receipt = await api.rename(this.vault.recentId, node, newName);
      this.followPath(receipt.previousRelPath, receipt.relPath);
      await this.reloadTree();
    } catch (error) {
      notify(failureText(error), "error", "重命名失败");
    }
  }

  async moveNode(node: TreeNode): Promise<void> {
    const dest = await this.pickDestination(node);
    if (dest === null) return;
    await this.moveTo(node, dest);
  }

  private async moveTo(node: TreeNode, dest: string): Promise<void> {
    if (!this.vault) return;
    await this.flushSave();
    try {
      const receipt = await withProgress("正在移动…", () => api.move(this.vault!.recentId, node, dest));
      this.followPath(receipt.previousRelPath, receipt.relPath);
      if (dest !== "") this.expanded.add(dest);
      await this.reloadTree();
    } catch (error) {
      notify(failureText(error), "error", "移动失败");
    }
  }

  private followPath(from: string, to: string): void {
    if (this.doc) this.doc.relPath = rebase(this.doc.relPath, from, to);
    if (this.selected !== null) this.selected = rebase(this.selected, from, to);
    for (const f of [...this.expanded]) {
      const moved = rebase(f, from, to);
      if (moved !== f) {
        this.expanded.delete(f);
        this.expanded.add(moved);
        this.children.delete(f);
      }
    }
    this.renderDocumentHeader();
  }

  private async pickDestination(node: TreeNode): Promise<string | null> {
    if (!this.vault) return null;
    const recentId = this.vault.recentId;
    const exclude = node.directory ? node.relPath : null;
    let chosen: string | null = null;
    const list = h("div", { class: "dest-tree", role: "tree" });
    const confirm = { label: "移动到这里", value: "ok", kind: "primary" as const };
    const select = (path: string, el: HTMLElement) => {
      chosen = path;
      list.querySelectorAll(".dest-row.selected").forEach((x) => x.classList.remove("selected"));
      el.classList.add("selected");
    };
    const addRows = async (sub: string, container: HTMLElement, depth: number) => {
      let folders: MoveFolder[];
      try {
        folders = await api.moveFolders(recentId, sub, exclude);
      } catch (error) {
        container.append(h("div", { class: "dest-error" }, failureText(error)));
        return;
      }
      for (const f of folders) {
        const childBox = h("div", { class: "dest-children" });
        const twisty = h("span", { class: "twisty" }, f.children === "present" ? "▸" : "");
        const row = h("div", { class: "dest-row", role: "treeitem", "data-path": f.relPath, style: `--depth:${depth}` }, twisty, h("span", { class: "icon icon-folder" }), h("span", {}, f.name),
          f.error ? h("span", { class: "dest-error" }, f.error) : null);
        let loaded = false;
        row.addEventListener("click", () => {
          select(f.relPath, row);
          if (f.children !== "present") return;
          if (!loaded) {
            loaded = true;
            void addRows(f.relPath, childBox, depth + 1);
          }
          const open = twisty.textContent === "▾";
          twisty.textContent = open ? "▸" : "▾";
          childBox.hidden = open;
        });
        container.append(row, childBox);
      }
    };
    const rootRow = h("div", { class: "dest-row", role: "treeitem", "data-path": "", style: "--depth:0" }, h("span", { class: "twisty" }, ""), h("span", { class: "icon icon-vault" }), h("span", {}, this.vault.displayName));
    rootRow.addEventListener("click", () => select("", rootRow));
    list.append(rootRow);
    await addRows("", list, 1);
    const d = dialog<string>(`移动“${node.name}”`, list, [{ label: "取消", value: "cancel" }, confirm], { id: "move-dialog" });
    const v = await d.done;
    if (v !== "ok" || chosen === null) return null;
    if (chosen === parentPath(node.relPath)) return null;
    return chosen;
  }

  async duplicateNode(node: TreeNode): Promise<void> {
    if (!this.vault) return;
    await this.flushSave();
    try {
      const receipt = await withProgress("正在创建副本…", () => api.duplicate(this.vault!.recentId, node));
      this.selected = receipt.relPath;
      await this.reloadTree();
    } catch (error) {
      notify(failureText(error), "error", "无法创建副本");
    }
  }

  async trashNode(node: TreeNode): Promise<void> {
    if (!this.vault) return;
    const ok = await confirmDialog("移到回收站", `将“${node.name}”移到回收站？可以在回收站中恢复。`, "移到回收站", true);
    if (!ok) return;
    if (this.doc && isWithin(this.doc.relPath, node.relPath)) {
      await this.flushSave();
    }
    try {
      await withProgress("正在移到回收站…", () => api.remove(this.vault!.recentId, node));
      if (this.doc && isWithin(this.doc.relPath, node.relPath)) {
        this.drafts.drop(this.vault.recentId, this.doc.stableId);
        this.doc = null;
        this.renderDocument();
      }
      this.selected = null;
      await this.reloadTree();
      notify(`已将“${node.name}”移到回收站`);
    } catch (error) {
      notify(failureText(error), "error", "无法移到回收站");
    }
  }

  // ---- the editor ----

  async openDocument(stableId: string, relPath: string, jump?: { line: number; column: number; length: number }): Promise<void> {
    if (!this.vault) return;
    const recentId = this.vault.recentId;
    if (this.doc?.stableId === stableId) {
      if (jump) this.jumpTo(jump);
      return;
    }
    await this.leaveDocument();
    const seq = ++this.openSeq;
    let content: DocumentContent;
    try {
      [content] = await withProgress("正在打开…", () => Promise.all([api.read(recentId, stableId), this.loadEditor()]));
    } catch (error) {
      notify(failureText(error), "error", "无法打开笔记");
      return;
    }
    if (seq !== this.openSeq || this.vault?.recentId !== recentId) return;
    const draft = this.drafts.get(recentId, stableId);
    this.doc = { stableId, relPath: content.relPath ?? relPath, baseHash: content.hash, state: "clean" };
    this.selected = this.doc.relPath;
    this.storage?.setItem(LAST_DOC_KEY + recentId, JSON.stringify({ stableId, relPath: this.doc.relPath }));
    this.editor.load(draft ? draft.text : content.text);
    if (draft && draft.text !== content.text) {
      if (draft.baseHash === content.hash) {
        this.doc.state = "dirty";
        this.scheduleSave();
      } else {
        this.doc.state = "conflict";
        this.renderDocument();
        this.renderTree();
        await this.resolveConflict(draft.text);
        return;
      }
    } else if (draft) {
      this.drafts.drop(recentId, stableId);
    }
    this.renderDocument();
    this.renderTree();
    if (jump) this.jumpTo(jump);
  }

  private jumpTo(jump: { line: number; column: number; length: number }): void {
    const text = this.editor.text();
    const from = offsetOf(text, jump.line, jump.column);
    const to = offsetOf(text, jump.line, jump.column + jump.length);
    this.editor.select(from, to);
    if (this.preview) this.togglePreview();
    this.editor.focus();
  }

  private onEdit(text: string): void {
    if (!this.doc || !this.vault) return;
    if (this.doc.state === "clean") {
      this.doc.state = "dirty";
      this.renderSaveState();
      this.renderTree();
    }
    this.drafts.put({ recentId: this.vault.recentId, stableId: this.doc.stableId, relPath: this.doc.relPath, text, baseHash: this.doc.baseHash });
    if (this.preview) this.previewPane.innerHTML = renderMarkdown(text);
    this.scheduleSave();
  }

  private scheduleSave(): void {
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => void this.save(), AUTOSAVE_MS);
  }

  private flushDraft(): void {
    if (!this.doc || !this.vault || this.doc.state === "clean") return;
    this.drafts.put({ recentId: this.vault.recentId, stableId: this.doc.stableId, relPath: this.doc.relPath, text: this.editor.text(), baseHash: this.doc.baseHash });
  }

  private async flushSave(): Promise<void> {
    if (this.doc?.state === "dirty") await this.save();
  }

  // Before another document replaces this one: save what can be saved; the
  // draft keeps whatever could not.
  private async leaveDocument(): Promise<void> {
    if (!this.doc) return;
    this.flushDraft();
    if (this.doc.state === "dirty") await this.save(true);
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  async save(quietConflict = false): Promise<void> {
    const doc = this.doc;
    const vault = this.vault;
    if (!doc || !vault) return;
    if (this.saveTimer) {
      clearTimeout(this.saveTimer);
      this.saveTimer = null;
    }
    if (doc.state === "conflict" && !quietConflict) {
      await this.resolveConflict(this.editor.text());
      return;
    }
    if (doc.state !== "dirty") return;
    const text = this.editor.text();
    doc.state = "saving";
    this.renderSaveState();
    let outcome;
    try {
      outcome = await api.write(vault.recentId, doc.stableId, text, doc.baseHash);
    } catch (error) {
      doc.state = "dirty";
      this.renderSaveState();
      notify(failureText(error), "error", "保存失败");
      return;
    }
    if (outcome.outcome === "written") {
      doc.baseHash = outcome.afterHash;
      doc.relPath = outcome.relPath ?? doc.relPath;
      const still = this.doc === doc ? this.editor.text() : text;
      if (still === text) {
        doc.state = "clean";
        this.drafts.drop(vault.recentId, doc.stableId);
      } else {
        doc.state = "dirty";
        this.drafts.put({ recentId: vault.recentId, stableId: doc.stableId, relPath: doc.relPath, text: still, baseHash: doc.baseHash });
        this.scheduleSave();
      }
      this.renderSaveState();
      this.renderTree();
      return;
    }
    doc.state = "conflict";
    this.drafts.put({ recentId: vault.recentId, stableId: doc.stableId, relPath: doc.relPath, text, baseHash: doc.baseHash });
    this.renderSaveState();
    this.renderTree();
    if (this.doc === doc && !quietConflict) await this.resolveConflict(text);
  }

  // Both versions side by side; nothing is written until the user picks one.
  async resolveConflict(mine: string): Promise<void> {
    const doc = this.doc;
    const vault = this.vault;
    if (!doc || !vault) return;
    let disk: DocumentContent;
    try {
      disk = await api.read(vault.recentId, doc.stableId);
    } catch (error) {
      notify(failureText(error), "error", "无法读取磁盘上的版本");
      return;
    }
    const body = h("div", { class: "conflict" },
      h("p", { class: "muted" }, "这篇笔记在别处被修改了。请选择要保留的版本，另一个版本不会被写入。"),
      h("div", { class: "conflict-panes" },
        h("section", { class: "conflict-pane" }, h("h3", {}, "我的版本（未保存）"), h("pre", { id: "conflict-mine" }, mine)),
        h("section", { class: "conflict-pane" }, h("h3", {}, "磁盘上的版本"), h("pre", { id: "conflict-disk" }, disk.text))));
    const d = dialog<"mine" | "disk" | "later">("保存冲突", body, [
      { label: "稍后处理", value: "later" },
      { label: "使用磁盘上的版本", value: "disk" },
      { label: "保留我的版本", value: "mine", kind: "primary" },
    ], { wide: true, id: "conflict-dialog" });
    const choice = await d.done;
    if (this.doc !== doc) return;
    if (choice === "mine") {
      doc.baseHash = disk.hash;
      doc.state = "dirty";
      if (this.editor.text() !== mine) this.editor.load(mine);
      await this.save();
    } else if (choice === "disk") {
      doc.baseHash = disk.hash;
      doc.state = "clean";
      this.drafts.drop(vault.recentId, doc.stableId);
      this.editor.load(disk.text);
      this.renderDocument();
      this.renderTree();
    } else {
      doc.state = "conflict";
      this.renderSaveState();
    }
  }

  togglePreview(): void {
    this.preview = !this.preview;
    this.storage?.setItem(PREVIEW_KEY, this.preview ? "1" : "0");
    this.renderDocument();
  }

  renderDocument(): void {
    const has = this.doc !== null;
    this.emptyState.hidden = has;
    this.editorHost.hidden = !has || this.preview;
    this.previewPane.hidden = !has || !this.preview;
    this.previewToggle.textContent = this.preview ? "编辑" : "预览";
    this.previewToggle.disabled = !has;
    if (has && this.preview) this.previewPane.innerHTML = renderMarkdown(this.editor.text());
    this.renderDocumentHeader();
  }

  private renderDocumentHeader(): void {
    clear(this.docPath);
    if (this.doc) {
      const parts = this.doc.relPath.split("/");
      parts.forEach((p, i) => {
        if (i > 0) this.docPath.append(h("span", { class: "sep" }, "/"));
        const last = i === parts.length - 1;
        this.docPath.append(h("span", { class: last ? "crumb current" : "crumb" }, last && isMarkdown(p) ? stem(p) : p));
      });
    }
    this.renderSaveState();
  }

  private renderSaveState(): void {
    const labels: Record<SaveState, string> = { clean: "已保存", dirty: "未保存", saving: "正在保存…", conflict: "有冲突" };
    const state = this.doc?.state;
    this.saveState.textContent = state ? labels[state] : "";
    this.saveState.dataset.state = state ?? "";
    if (state === "conflict") {
      this.saveState.onclick = () => void this.resolveConflict(this.editor.text());
      this.saveState.title = "点击处理冲突";
    } else {
      this.saveState.onclick = null;
      this.saveState.title = "";
    }
  }

  // ---- live changes ----

  onVaultChanged(change: VaultChange): void {
    if (!this.vault || change.recentId !== this.vault.recentId) return;
    this.pendingChanges.push(change);
    if (this.changeTimer) clearTimeout(this.changeTimer);
    this.changeTimer = setTimeout(() => void this.applyChanges(), 150);
  }

  private async applyChanges(): Promise<void> {
    const changes = this.pendingChanges.splice(0);
    await this.reloadTree();
    const doc = this.doc;
    if (!doc || !this.vault) return;
    const mine = changes.filter((c) => c.relPath === doc.relPath);
    if (mine.length === 0) return;
    const last = mine[mine.length - 1]!;
    if (last.changeKind === "modified" && last.observedHash !== doc.baseHash && doc.state === "clean") {
      try {
        const content = await api.read(this.vault.recentId, doc.stableId);
        if (this.doc === doc && doc.state === "clean") {
          doc.baseHash = content.hash;
          this.editor.load(content.text, Math.min(this.editor.view.state.selection.main.head, content.text.length));
          this.renderDocument();
        }
      } catch {
        // the next save reports what happened to the file
      }
    }
  }

  // ---- search ----

  private onSearchInput(): void {
    if (this.searchTimer) clearTimeout(this.searchTimer);
    const raw = this.searchInput.value;
    if (raw.trim() === "") {
      this.clearSearch();
      return;
    }
    this.searchTimer = setTimeout(() => void this.runSearch(raw), SEARCH_DEBOUNCE_MS);
  }

  private clearSearch(): void {
    this.searchInput.value = "";
    this.results.hidden = true;
    this.tree.hidden = false;
    clear(this.results);
  }

  private async runSearch(raw: string): Promise<void> {
    if (!this.vault) return;
    const query = searchableQuery(raw);
    if (query === null) return;
    let response;
    try {
      response = await api.search(this.vault.recentId, query);
    } catch (error) {
      if (this.searchInput.value !== raw) return;
      clear(this.results);
      this.results.append(h("div", { class: "results-empty" }, failureText(error)));
      this.results.hidden = false;
      this.tree.hidden = true;
      return;
    }
    if (response === null || this.searchInput.value !== raw) return; // a newer search took over
    clear(this.results);
    this.tree.hidden = true;
    this.results.hidden = false;
    const summary = response.documents.length === 0 ? "没有找到结果" : `${response.matchedDocuments} 篇笔记`;
    this.results.append(h("div", { class: "results-summary" }, summary, response.indexState !== "ready" ? h("span", { class: "muted" }, "（索引仍在更新）") : null));
    for (const doc of response.documents) this.results.append(this.resultItem(doc));
  }

  private resultItem(doc: SearchDocument): HTMLElement {
    const nameMatch = doc.matches.find((m) => m.highlight.target === "name");
    const pathMatch = doc.matches.find((m) => m.highlight.target === "path");
    const item = h("div", { class: "result", "data-path": doc.relPath },
      h("button", { class: "result-title", onclick: () => void this.openHit(doc, null) },
        nameMatch ? highlighted(shownName(doc.name), nameMatch.highlight.start, nameMatch.highlight.end) : shownName(doc.name),
        doc.parentPath ? h("span", { class: "result-path" }, pathMatch ? highlighted(doc.parentPath, pathMatch.highlight.start, pathMatch.highlight.end) : doc.parentPath) : null));
    const content = doc.matches.filter((m) => m.matchKind === "content").slice(0, 3);
    for (const m of content) {
      item.append(h("button", { class: "result-snippet", onclick: () => void this.openHit(doc, m) },
        highlighted(m.snippet, m.highlight.start, m.highlight.end), m.line ? h("span", { class: "result-line" }, `第 ${m.line} 行`) : null));
    }
    if (doc.totalMatches > content.length + (nameMatch ? 1 : 0) + (pathMatch ? 1 : 0)) {
      item.append(h("div", { class: "result-more" }, `共 ${doc.totalMatches} 处`));
    }
    return item;
  }

  private async openHit(doc: SearchDocument, match: SearchMatch | null): Promise<void> {
    const jump = match && match.line !== null && match.column !== null
      ? { line: match.line, column: match.column, length: match.highlight.end - match.highlight.start }
      : undefined;
    await this.revealFolder(parentPath(doc.relPath));
    await this.openDocument(doc.objectRef.stableId, doc.relPath, jump);
  }

  private onSearchKey(e: KeyboardEvent): void {
    if (e.key === "Escape") {
      e.preventDefault();
      this.clearSearch();
      this.editor?.focus();
    } else if (e.key === "Enter") {
      (this.results.querySelector(".result-snippet, .result-title") as HTMLElement | null)?.click();
    } else if (e.key === "ArrowDown") {
      e.preventDefault();
      (this.results.querySelector("button") as HTMLElement | null)?.focus();
    }
  }

  focusSearch(): void {
    this.searchInput.focus();
    this.searchInput.select();
  }

  // ---- quick switch ----

  private async collectDocuments(): Promise<TreeNode[]> {
    if (this.allDocs) return this.allDocs;
    if (!this.vault) return [];
    const recentId = this.vault.recentId;
    const out: TreeNode[] = [];
    let queue = [""];
    while (queue.length > 0 && out.length < QUICK_SWITCH_LIMIT) {
      const lists = await Promise.all(queue.map((f) => (this.children.get(f) ? Promise.resolve(this.children.get(f)!) : api.list(recentId, f).catch(() => [] as TreeNode[]))));
      queue = [];
      for (const nodes of lists) {
        for (const n of nodes) {
          if (n.directory && !n.symlink) queue.push(n.relPath);
          else if (!n.directory && n.objectRef && isMarkdown(n.name)) out.push(n);
        }
      }
    }
    this.allDocs = out;
    return out;
  }

  async quickSwitch(): Promise<void> {
    if (!this.vault || document.getElementById("quick-switch")) return;
    const input = h("input", { class: "text-input", id: "quick-input", type: "text", placeholder: "输入笔记名称…", spellcheck: "false", autocomplete: "off" });
    const list = h("div", { class: "quick-list", role: "listbox" });
    const body = h("div", { class: "quick" }, input, list);
    const d = dialog<string>("快速切换", body, [], { id: "quick-switch" });
    d.root.classList.add("dialog-quick");
    const docs = await withProgress("正在收集笔记…", () => this.collectDocuments());
    const byPath = new Map(docs.map((n) => [n.relPath, n]));
    let active = 0;
    let shown: string[] = [];
    const render = () => {
      shown = input.value.trim() === "" ? docs.slice(0, 50).map((n) => n.relPath) : rankPaths(input.value, [...byPath.keys()]);
      active = Math.min(active, Math.max(0, shown.length - 1));
      clear(list);
      if (shown.length === 0) list.append(h("div", { class: "results-empty" }, "没有匹配的笔记"));
      shown.forEach((p, i) => {
        list.append(h("div", { class: `quick-item${i === active ? " active" : ""}`, role: "option", "data-path": p, onmousedown: (e: Event) => { e.preventDefault(); choose(p); } },
          h("span", { class: "quick-name" }, stem(baseName(p))), h("span", { class: "quick-path" }, parentPath(p))));
      });
    };
    const choose = (p: string) => {
      d.close(p);
    };
    input.addEventListener("input", () => {
      active = 0;
      render();
    });
    input.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown") active = Math.min(active + 1, shown.length - 1);
      else if (e.key === "ArrowUp") active = Math.max(active - 1, 0);
      else if (e.key === "Enter" && !e.isComposing) {
        e.preventDefault();
        if (shown[active]) choose(shown[active]!);
        return;
      } else return;
      e.preventDefault();
      render();
    });
    render();
    input.focus();
    const picked = await d.done;
    if (!picked) return;
    const node = byPath.get(picked);
    if (node?.objectRef) await this.openHit({ objectRef: node.objectRef, relPath: node.relPath, parentPath: parentPath(node.relPath), name: node.name, totalMatches: 0, matches: [] }, null);
  }

  // ---- trash ----

  async showTrash(): Promise<void> {
    if (!this.vault) return;
    const recentId = this.vault.recentId;
    const list = h("div", { class: "trash-list", role: "listbox" });
    const preview = h("div", { class: "trash-preview" }, h("p", { class: "muted" }, "选择一项以预览。"));
    const restoreBtn = h("button", { id: "trash-restore", class: "btn btn-primary", disabled: true }, "恢复");
    const purgeBtn = h("button", { id: "trash-purge", class: "btn btn-danger", disabled: true }, "彻底删除");
    const body = h("div", { class: "trash" }, list, h("div", { class: "trash-side" }, preview, h("div", { class: "trash-actions" }, purgeBtn, restoreBtn)));
    const d = dialog<string>("回收站", body, [{ label: "关闭", value: "close" }], { wide: true, id: "trash-dialog" });
    let current: string | null = null;
    const load = async () => {
      clear(list);
      let entries;
      try {
        entries = await withProgress("正在读取回收站…", () => api.listTrash(recentId));
      } catch (error) {
        list.append(h("div", { class: "results-empty" }, failureText(error)));
        return;
      }
      entries.sort((a, b) => b.deletedAt - a.deletedAt);
      current = null;
      restoreBtn.disabled = purgeBtn.disabled = true;
      clear(preview);
      preview.append(h("p", { class: "muted" }, entries.length ? "选择一项以预览。" : ""));
      if (entries.length === 0) list.append(h("div", { class: "results-empty" }, "回收站是空的"));
      for (const e of entries) {
        const item = h("button", { class: "trash-item", role: "option", "data-trash-id": e.trashId, "data-path": e.relPath },
          h("span", { class: `icon ${e.directory ? "icon-folder" : "icon-note"}` }),
          h("span", { class: "trash-name" }, baseName(e.relPath), h("span", { class: "trash-meta" }, `${parentPath(e.relPath) || "根目录"} · ${formatTime(e.deletedAt)}`)));
        item.addEventListener("click", () => void select(e.trashId, e.directory, e.recoverable, item));
        list.append(item);
      }
    };
    const select = async (trashId: string, directory: boolean, recoverable: boolean, item: HTMLElement) => {
      current = trashId;
      list.querySelectorAll(".trash-item.selected").forEach((x) => x.classList.remove("selected"));
      item.classList.add("selected");
      restoreBtn.disabled = !recoverable;
      purgeBtn.disabled = false;
      purgeBtn.dataset.directory = String(directory);
      clear(preview);
      if (directory) {
        preview.append(h("p", { class: "muted" }, "这是一个文件夹，恢复后可查看其中的内容。"));
        return;
      }
      try {
        const content = await api.readTrash(recentId, trashId);
        if (current !== trashId) return;
        const text = new TextDecoder("utf-8", { fatal: false }).decode(new Uint8Array(content.bytes));
        preview.append(h("pre", { id: "trash-preview-text" }, text));
      } catch (error) {
        preview.append(h("p", { class: "muted" }, failureText(error)));
      }
    };
    restoreBtn.addEventListener("click", async () => {
      if (!current) return;
      try {
        const receipt = await withProgress("正在恢复…", () => api.restore(recentId, current!));
        notify(`已恢复到“${receipt.relPath}”`);
        await this.reloadTree();
        await load();
      } catch (error) {
        notify(failureText(error), "error", "恢复失败");
      }
    });
    purgeBtn.addEventListener("click", async () => {
      if (!current) return;
      const directory = purgeBtn.dataset.directory === "true";
      const ok = await confirmDialog("彻底删除", directory ? "这个文件夹及其中的所有内容将被永久删除，无法恢复。" : "这一项将被永久删除，无法恢复。", "彻底删除", true);
      if (!ok) return;
      try {
        await withProgress("正在删除…", () => api.purge(recentId, current!, directory));
        await load();
      } catch (error) {
        notify(failureText(error), "error", "删除失败");
      }
    });
    await load();
    await d.done;
  }

  // ---- keyboard ----

  private onKey(e: KeyboardEvent): void {
    if (document.querySelector(".backdrop") && actionFor(e) !== "save") return;
    const action = actionFor(e);
    if (!action) return;
    if (action === "escape") {
      document.querySelector(".menu")?.remove();
      return;
    }
    e.preventDefault();
    if (action === "new-note") void this.newNote();
    else if (action === "save") void this.save();
    else if (action === "search") this.focusSearch();
    else if (action === "quick-switch") void this.quickSwitch();
    else if (action === "toggle-preview" && this.doc) this.togglePreview();
  }
}

export function startApp(root: HTMLElement): App {
  const app = new App(root);
  on<VaultChange>("vault:changed", (change) => app.onVaultChanged(change));
  return app;
}
