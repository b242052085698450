// The left column's file tree as state: what each folder lists, which
// folders are open, the stored order, whether hidden files show, and the rows
// as drawn. It loads its listings and order itself; views read it through
// the getters, change it only through the named methods below, and hear of
// a change of what it lists through `subscribe` (state owners: tabs.ts).
import { api } from "./api";
import type { NavigationOrder, TreeNode } from "./wire/vault";
import { h, notify } from "./dom";
import { icon } from "./icons";
import { failureText } from "./app-common";
import { isMarkdown, parentPath } from "./paths";
import { orderSiblings } from "./tree-order";
import { walkVaultFiles } from "./vault-walk";
import type { VaultSession } from "./vault-session";

export interface TreeRow {
  node: TreeNode;
  depth: number;
  // Its place among its folder's entries, counted from 1, and their number.
  position: number;
  siblings: number;
}

export interface DrawnRows {
  first: number;
  last: number;
  rows: readonly TreeRow[];
}

const NO_ORDER: NavigationOrder = { version: 1, revision: "", folders: {} };

// The tree's state without its elements, so it is made and driven alone too.
export class TreeState {
  private stored: NavigationOrder = NO_ORDER;
  private readonly listings = new Map<string, TreeNode[]>();
  private readonly open = new Set<string>([""]);
  private hidden = false;
  // Every visible row in order, and the slice in the page.
  private shownRows: readonly TreeRow[] = [];
  private shownIndex = new Map<string, number>();
  private drawnRows: DrawnRows | null = null;
  private pendingFrame = 0;
  private dragged: string | null = null;
  private picked: string | null = null;
  // Every file of the vault with an identity, walked once and kept until
  // the tree changes (collectFiles).
  private walked: TreeNode[] | null = null;
  // The last listing asked of each folder: one asked before it that answers
  // after it would put an older tree back.
  private readonly lastListing = new Map<string, number>();
  private listingsAsked = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly vaults: Pick<VaultSession, "current">) {}

  // Told after the listings, the open folders, the order or the hidden
  // files changed; the rows as drawn are the view's to follow.
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }

  get order(): NavigationOrder {
    return this.stored;
  }

  get children(): ReadonlyMap<string, TreeNode[]> {
    return this.listings;
  }

  get expanded(): ReadonlySet<string> {
    return this.open;
  }

  get showHidden(): boolean {
    return this.hidden;
  }

  get rows(): readonly TreeRow[] {
    return this.shownRows;
  }

  get rowIndex(): ReadonlyMap<string, number> {
    return this.shownIndex;
  }

  get drawn(): DrawnRows | null {
    return this.drawnRows;
  }

  get frame(): number {
    return this.pendingFrame;
  }

  get dragPath(): string | null {
    return this.dragged;
  }

  // A folder shown open the next time the tree draws.
  expand(folder: string): void {
    if (this.open.has(folder)) return;
    this.open.add(folder);
    this.changed();
  }

  collapse(folder: string): void {
    if (this.open.delete(folder)) this.changed();
  }

  // A folder moved or renamed: it stays open under its new path and is
  // listed again when next drawn.
  folderMoved(from: string, to: string): void {
    this.open.delete(from);
    this.open.add(to);
    this.listings.delete(from);
    this.changed();
  }

  setOrder(order: NavigationOrder): void {
    this.stored = order;
    this.changed();
  }

  setShowHidden(showHidden: boolean): void {
    this.hidden = showHidden;
    this.changed();
  }

  // The rows the tree shows, in order, and where each stands.
  setRows(rows: readonly TreeRow[]): void {
    this.shownRows = rows;
    this.shownIndex = new Map(rows.map((r, i) => [r.node.relPath, i]));
  }

  // The slice of rows now in the page, or null: draw them all again.
  drew(rows: DrawnRows | null): void {
    this.drawnRows = rows;
  }

  setFrame(frame: number): void {
    this.pendingFrame = frame;
  }

  startDrag(relPath: string): void {
    this.dragged = relPath;
  }

  endDrag(): void {
    this.dragged = null;
  }

  // The row the keyboard and the menus act on.
  get selected(): string | null {
    return this.picked;
  }

  select(relPath: string | null): void {
    this.picked = relPath;
  }

  get files(): TreeNode[] | null {
    return this.walked;
  }

  keepFiles(files: TreeNode[]): void {
    this.walked = files;
  }

  forgetFiles(): void {
    this.walked = null;
  }

  loaded(folder: string): boolean {
    return this.listings.has(folder);
  }

  listing(folder: string): readonly TreeNode[] | undefined {
    return this.listings.get(folder);
  }

  // A folder's entries in the stored order.
  sorted(folder: string): TreeNode[] {
    return orderSiblings(this.listings.get(folder) ?? [], this.stored.folders[folder]);
  }

  async loadOrder(): Promise<void> {
    if (!this.vaults.current) return;
    try {
      this.setOrder(await api.readOrder(this.vaults.current.recentId));
    } catch (error) {
      this.setOrder(NO_ORDER);
      notify(failureText(error), "error", "无法读取排序");
    }
  }

  async loadFolder(folder: string): Promise<void> {
    if (!this.vaults.current) return;
    const recentId = this.vaults.current.recentId;
    const key = `${recentId}\n${folder}`;
    const serial = ++this.listingsAsked;
    this.lastListing.set(key, serial);
    const last = () => this.lastListing.get(key) === serial;
    try {
      const nodes = await api.list(recentId, folder);
      if (last() && this.vaults.current?.recentId === recentId) {
        this.listings.set(folder, nodes);
        this.changed();
      }
    } catch (error) {
      if (!last()) return;
      this.listings.delete(folder);
      this.open.delete(folder);
      this.changed();
      if (folder === "") notify(failureText(error), "error", "无法列出文件");
    } finally {
      if (last()) this.lastListing.delete(key);
    }
  }

  // Opens every folder down to `folder`, listing those not yet listed.
  async reveal(folder: string): Promise<void> {
    const chain = folder === "" ? [] : folder.split("/").map((_, i, a) => a.slice(0, i + 1).join("/"));
    for (const f of chain) {
      this.expand(f);
      if (!this.loaded(f)) await this.loadFolder(f);
    }
  }

  // Every file of the vault with an identity (notes, PDFs, attachments),
  // walked once and kept until the tree changes.
  async collectFiles(): Promise<TreeNode[]> {
    if (this.walked) return this.walked;
    if (!this.vaults.current) return [];
    this.keepFiles(await walkVaultFiles(this.vaults.current.recentId, this.listings));
    return this.walked!;
  }

  async collectDocuments(): Promise<TreeNode[]> {
    return (await this.collectFiles()).filter((n) => isMarkdown(n.name));
  }

  // The entry at `relPath` as its folder's listing holds it.
  find(relPath: string): TreeNode | undefined {
    return (this.listings.get(parentPath(relPath)) ?? []).find((n) => n.relPath === relPath);
  }

  // The entry at `relPath`, its folder listed first when needed.
  async nodeAt(relPath: string): Promise<TreeNode | undefined> {
    const folder = parentPath(relPath);
    if (!this.loaded(folder)) await this.loadFolder(folder);
    return this.find(relPath);
  }

  // Another vault is shown: nothing listed, only the top open, hidden files hidden.
  reset(): void {
    this.listings.clear();
    this.open.clear();
    this.open.add("");
    this.hidden = false;
    this.changed();
  }
}

// The tree as a view that lists it takes it: the vault shown and what its
// folders hold, loaded through the tree.
export interface TreeListing {
  readonly vaults: Pick<VaultSession, "current">;
  readonly tree: Pick<FileTree, "children" | "collectDocuments" | "collectFiles" | "expand" | "expanded" | "files" | "loadFolder" | "loadOrder" | "loaded" | "order" | "reveal">;
}

export class FileTree extends TreeState {
  readonly element: HTMLElement = h("div", { id: "tree", class: "tree", role: "tree", "aria-label": "文件", tabindex: "0" });
  readonly canvas: HTMLElement = h("div", { class: "tree-canvas" });
  readonly hiddenToggle: HTMLButtonElement;

  constructor(vaults: Pick<VaultSession, "current">, toggleHidden: () => void) {
    super(vaults);
    this.hiddenToggle = h("button", { id: "toggle-hidden", class: "icon-btn", title: "显示隐藏文件", "aria-pressed": "false", onclick: toggleHidden }, icon("eye"));
  }

  override setShowHidden(showHidden: boolean): void {
    super.setShowHidden(showHidden);
    this.hiddenToggle.setAttribute("aria-pressed", String(showHidden));
    this.hiddenToggle.classList.toggle("on", showHidden);
    this.hiddenToggle.title = showHidden ? "隐藏隐藏文件" : "显示隐藏文件";
  }

  override reset(): void {
    super.reset();
    this.hiddenToggle.setAttribute("aria-pressed", "false");
  }
}
