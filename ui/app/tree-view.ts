import { api } from "./api";
import type { MoveFolder, TreeNode } from "./wire/vault";
import { clear, confirmDialog, dialog, h, notify, promptDialog, withProgress } from "./dom";
import { icon } from "./icons";
import { baseName, freshNoteName, isMarkdown, isWithin, joinPath, noteFileName, parentPath, rebase, stem } from "./paths";
import { orderSiblings } from "./tree-order";
import { failureText, VAULT_FILE_TYPE } from "./app-common";
import { nameWarnings } from "./names";
import { moveToVault, type CrossVaultHost } from "./cross-vault";
import { fileActionList } from "./shell/workspaces";
import type { TextJump } from "./app-common";
import type { FileTree, TreeListing, TreeRow } from "./file-tree";
import type { EditorSession } from "./editor-session";
import type { TabStrip } from "./tabs";
import type { SearchBox } from "./search-panel";
import type { VaultSession } from "./vault-session";
import { dropOn, dropZone, type DropHost } from "./drag-drop";
import { isEditorFile } from "./editors/choice";
import type { RightPanel } from "./shell/right-panel";
import { followRenamedLinks, type LinkRewriteHost } from "./link-rewrite";
import { opensInReaderFromVault } from "./document-kinds";
import { openInReader } from "./reader-opening";
import { openMenu, type MenuItem } from "./context-menu";

// What the tree view reads beyond the tree (the open note, its drafts, the
// tabs) and the steps of other areas it starts.
export interface TreeViewHost extends TreeListing, DropHost, CrossVaultHost, LinkRewriteHost {
  readonly vaults: Pick<VaultSession, "current" | "list">;
  readonly tree: DropHost["tree"] &
    TreeListing["tree"] &
    Pick<
      FileTree,
      | "canvas"
      | "collapse"
      | "drawn"
      | "drew"
      | "endDrag"
      | "folderMoved"
      | "element"
      | "forgetFiles"
      | "frame"
      | "hiddenToggle"
      | "rowIndex"
      | "rows"
      | "select"
      | "selected"
      | "setFrame"
      | "setRows"
      | "setShowHidden"
      | "showHidden"
      | "startDrag"
      | "subscribe"
    >;
  readonly session: Pick<EditorSession, "changed" | "closed" | "doc" | "drafts" | "editor" | "flush" | "moved" | "subscribe" | "tookDiskText">;
  readonly tabs: Pick<TabStrip, "has" | "moved" | "removedWithin">;
  readonly panel: Pick<RightPanel, "refresh">;
  readonly search: Pick<SearchBox, "showing" | "subscribe">;
  openNote(stableId: string, relPath: string, jump?: TextJump): Promise<void>;
  pickVault(): Promise<void>;
  chooseEditor(relPath: string, stableId: string): Promise<void>;
  newEditorFile(folder: string, kind: "canvas" | "csv"): Promise<void>;
}

export async function reloadTree(app: TreeViewHost): Promise<void> {
  const folders = [...app.tree.expanded];
  await Promise.all([app.tree.loadOrder(), ...folders.map((f) => app.tree.loadFolder(f))]);
  app.tree.forgetFiles();
  renderTree(app);
}

export type { TreeRow };

// The rows the tree shows, in order: each folder's children, sorted, below
// it while it is expanded.
// A folder's sorted children, kept while its listing and stored order are
// the same arrays: collation is the costly part of drawing the tree again.
// Module-local: a cache keyed by the tree's own arrays; it holds no state of the tree.
const sortedCache = new WeakMap<readonly TreeNode[], { order: readonly string[] | undefined; sorted: TreeNode[] }>();

function sortedOnce(entries: readonly TreeNode[], order: readonly string[] | undefined): TreeNode[] {
  const hit = sortedCache.get(entries);
  if (hit && hit.order === order) return hit.sorted;
  const sorted = orderSiblings(entries, order);
  sortedCache.set(entries, { order, sorted });
  return sorted;
}

export function visibleRows(children: ReadonlyMap<string, TreeNode[]>, expanded: ReadonlySet<string>, order: Record<string, string[]>): TreeRow[] {
  const out: TreeRow[] = [];
  const add = (folder: string, depth: number) => {
    const entries = sortedOnce(children.get(folder) ?? [], order[folder]);
    for (const [i, node] of entries.entries()) {
      out.push({ node, depth, position: i + 1, siblings: entries.length });
      if (node.directory && expanded.has(node.relPath)) add(node.relPath, depth + 1);
    }
  };
  add("", 0);
  return out;
}

export const ROW_HEIGHT = 28;
// Rows drawn above and below the visible ones, so a fast scroll shows no gap.
const OVERSCAN = 8;

// The slice of rows a viewport shows: only these are in the page.
export function rowWindow(scrollTop: number, height: number, count: number): { first: number; last: number } {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scrollTop + Math.max(height, ROW_HEIGHT)) / ROW_HEIGHT) + OVERSCAN);
  return { first, last: Math.max(first, last) };
}

// The row a key moves the selection to, or null when it stays.
export function keyTarget(rows: readonly TreeRow[], index: number, key: string, expanded: ReadonlySet<string>, pageRows: number): { index: number; toggle?: boolean } | null {
  if (rows.length === 0) return null;
  const here = rows[index];
  const clampI = (i: number) => Math.max(0, Math.min(rows.length - 1, i));
  switch (key) {
    case "ArrowDown":
      return { index: index < 0 ? 0 : clampI(index + 1) };
    case "ArrowUp":
      return { index: index < 0 ? 0 : clampI(index - 1) };
    case "Home":
      return { index: 0 };
    case "End":
      return { index: rows.length - 1 };
    case "PageDown":
      return { index: clampI(index + pageRows) };
    case "PageUp":
      return { index: clampI(index - pageRows) };
    case "ArrowRight":
      if (!here?.node.directory) return null;
      if (!expanded.has(here.node.relPath)) return { index, toggle: true };
      return rows[index + 1]?.depth === here.depth + 1 ? { index: index + 1 } : null;
    case "ArrowLeft": {
      if (!here) return null;
      if (here.node.directory && expanded.has(here.node.relPath)) return { index, toggle: true };
      for (let i = index - 1; i >= 0; i--) if (rows[i]!.depth < here.depth) return { index: i };
      return null;
    }
  }
  return null;
}

// Module-local: the trees with a redraw asked for by a change and not yet made.
const redrawAsked = new WeakSet<TreeViewHost["tree"]>();

export function renderTree(app: TreeViewHost): void {
  redrawAsked.delete(app.tree);
  app.tree.setRows(app.vaults.current ? visibleRows(app.tree.children, app.tree.expanded, app.tree.order.folders) : []);
  // The canvas stays in the page when it is all the tree holds: taking it
  // out and back would lay out and build every row again.
  if (app.tree.element.firstChild !== app.tree.canvas || app.tree.element.childNodes.length !== 1) clear(app.tree.element);
  if (!app.vaults.current) {
    forgetRows(app);
    clear(app.tree.element);
    app.tree.element.append(h("div", { class: "tree-empty" }, "没有打开的知识库。", h("button", { class: "btn btn-ghost", onclick: () => void app.pickVault() }, "打开文件夹…")));
    return;
  }
  if (app.tree.rows.length === 0 && app.tree.children.has("")) {
    app.tree.element.append(h("div", { class: "tree-empty" }, "这个知识库还是空的。", h("button", { class: "btn btn-ghost", onclick: () => void newNote(app) }, "新建笔记")));
  }
  app.tree.canvas.style.height = `${app.tree.rows.length * ROW_HEIGHT}px`;
  if (app.tree.canvas.parentNode !== app.tree.element) app.tree.element.append(app.tree.canvas);
  app.tree.drew(null);
  drawRows(app);
}

interface DrawnRow {
  node: TreeNode;
  look: string;
}

// The row elements in the page, each in a fixed place among the canvas's
// children, with what each shows (null for one not in use). Rows are placed by
// their top alone: moving an element among its siblings costs the page memory
// it does not give back, so an element that leaves the view is refilled where
// it stands for a row that enters it.
interface RowPool {
  els: HTMLElement[];
  shown: (DrawnRow | null)[];
}

// Module-local: the drawn row elements of each tree, kept by the view that draws them.
const rowPools = new WeakMap<TreeViewHost["tree"], RowPool>();

// The entry a row element shows now: row elements are reused for other
// entries as the tree scrolls, so their listeners look it up here.
// Module-local: which entry a reused row element shows, read only by its listeners.
const rowNodes = new WeakMap<HTMLElement, TreeNode>();

function forgetRows(app: TreeViewHost): void {
  rowPools.delete(app.tree);
  clear(app.tree.canvas);
}

// Which pooled element each wanted row takes: a row already shown keeps its
// element, the others take the elements left free in pool order, then new
// ones past the pool's end (indices from held.length up).
export function assignSlots(held: readonly (string | null)[], wanted: readonly string[]): number[] {
  const holder = new Map<string, number>();
  held.forEach((key, i) => {
    if (key !== null && !holder.has(key)) holder.set(key, i);
  });
  const taken = new Array<boolean>(held.length).fill(false);
  const out = wanted.map((key) => {
    const i = holder.get(key);
    if (i === undefined) return -1;
    holder.delete(key);
    taken[i] = true;
    return i;
  });
  let free = 0;
  let next = held.length;
  for (let j = 0; j < out.length; j++) {
    if (out[j] !== -1) continue;
    while (free < held.length && taken[free]) free++;
    out[j] = free < held.length ? free++ : next++;
  }
  return out;
}

function rowLook(app: TreeViewHost, r: TreeRow): string {
  const node = r.node;
  const dirty = !node.directory && node.objectRef && app.vaults.current ? app.session.drafts.has(app.vaults.current.recentId, node.objectRef.stableId) : false;
  return [r.depth, r.position, r.siblings, node.directory && app.tree.expanded.has(node.relPath), dirty].join("|");
}

// Which row is open and which selected changes with every note opened: set
// in place, so the rows stay the same elements.
function markRow(app: TreeViewHost, el: HTMLElement, node: TreeNode): void {
  const active = app.session.doc?.relPath === node.relPath;
  const selected = app.tree.selected === node.relPath;
  if (el.classList.contains("active") !== active) el.classList.toggle("active", active);
  if (el.classList.contains("selected") !== selected) el.classList.toggle("selected", selected);
  if (el.getAttribute("aria-selected") !== String(selected)) el.setAttribute("aria-selected", String(selected));
}

// An element with no row to show stays where it is, out of sight and out of
// the accessibility tree, until a row needs it again.
function parkRow(el: HTMLElement): void {
  rowNodes.delete(el);
  el.className = "row-spare";
  el.hidden = true;
  delete el.dataset.path;
}

// Draws the rows in view; called on scroll and after each change. A row that
// leaves the view lends its element to one that enters it, so a scroll by a
// screen refills the same elements instead of building new ones and leaving
// the old to the collector. The order for the keyboard and assistive tools
// comes from aria-level, aria-posinset and aria-setsize, not the page.
export function drawRows(app: TreeViewHost): void {
  const { first, last } = rowWindow(app.tree.element.scrollTop, app.tree.element.clientHeight || window.innerHeight, app.tree.rows.length);
  if (app.tree.drawn && app.tree.drawn.first === first && app.tree.drawn.last === last && app.tree.drawn.rows === app.tree.rows) return;
  app.tree.drew({ first, last, rows: app.tree.rows });
  let pool = rowPools.get(app.tree);
  if (!pool || pool.els.some((el) => el.parentNode !== app.tree.canvas)) {
    clear(app.tree.canvas);
    pool = { els: [], shown: [] };
    rowPools.set(app.tree, pool);
  }
  const inView = app.tree.rows.slice(first, last);
  const slots = assignSlots(pool.shown.map((d) => d?.node.relPath ?? null), inView.map((r) => r.node.relPath));
  const used = new Array<boolean>(pool.els.length).fill(false);
  for (const [j, r] of inView.entries()) {
    const slot = slots[j]!;
    if (slot >= pool.els.length) {
      pool.els.push(newRow(app));
      pool.shown.push(null);
      app.tree.canvas.append(pool.els[slot]!);
    }
    used[slot] = true;
    const el = pool.els[slot]!;
    const look = rowLook(app, r);
    const was = pool.shown[slot];
    if (!was || was.node !== r.node || was.look !== look) {
      fillRow(app, el, r);
      pool.shown[slot] = { node: r.node, look };
    }
    if (el.hidden) el.hidden = false;
    markRow(app, el, r.node);
    const top = `${(first + j) * ROW_HEIGHT}px`;
    if (el.style.top !== top) el.style.top = top;
  }
  for (let i = 0; i < pool.els.length; i++) {
    if (used[i] || pool.shown[i] === null) continue;
    parkRow(pool.els[i]!);
    pool.shown[i] = null;
  }
}

// The row brought into view: by the least scroll for the keyboard, to the
// middle for a note opened elsewhere, so opening the notes below it one after
// another scrolls once a screen rather than once a row.
export function scrollRowIntoView(app: TreeViewHost, relPath: string, center = false): void {
  const i = app.tree.rowIndex.get(relPath);
  if (i === undefined) return;
  const top = i * ROW_HEIGHT;
  const h = app.tree.element.clientHeight;
  const outside = top < app.tree.element.scrollTop || top + ROW_HEIGHT > app.tree.element.scrollTop + h;
  if (outside && center) app.tree.element.scrollTop = Math.max(0, top - Math.floor((h - ROW_HEIGHT) / 2));
  else if (top < app.tree.element.scrollTop) app.tree.element.scrollTop = top;
  else if (top + ROW_HEIGHT > app.tree.element.scrollTop + h) app.tree.element.scrollTop = top + ROW_HEIGHT - h;
  drawRows(app);
}

// The open note shown in the tree: its folders opened, its row in view.
export async function revealInTree(app: TreeViewHost, relPath: string): Promise<void> {
  const expanded = app.tree.expanded.size;
  const listed = app.tree.children.size;
  await app.tree.reveal(parentPath(relPath));
  // Opening a note in a folder already shown changes two rows, not the tree.
  if (app.tree.expanded.size !== expanded || app.tree.children.size !== listed || !app.tree.rowIndex.has(relPath) || !app.tree.drawn) renderTree(app);
  else {
    app.tree.drew(null);
    drawRows(app);
  }
  scrollRowIntoView(app, relPath, true);
}

// The tree's own input: a scroll draws the rows once a frame, keys move the
// selection, a press on the empty part opens the menu for the vault's top.
export function watchTreeInput(app: TreeViewHost): void {
  const tree = app.tree;
  // The tree is a view of the file tree and of the open note (its row and
  // the marks of unsaved drafts): a change either tells of is drawn once,
  // after the step that made it, unless that step drew the tree itself.
  const later = () => {
    if (redrawAsked.has(tree)) return;
    redrawAsked.add(tree);
    queueMicrotask(() => {
      if (redrawAsked.delete(tree)) renderTree(app);
    });
  };
  tree.subscribe(later);
  app.session.subscribe(later);
  // A hidden tree keeps no scroll position: given back by the search, it
  // brings the open note into view.
  app.search.subscribe(() => {
    if (app.search.showing) return;
    if (app.session.doc) scrollRowIntoView(app, app.session.doc.relPath);
    else drawRows(app);
  });
  tree.element.addEventListener("scroll", () => {
    if (tree.frame) return;
    tree.setFrame(requestAnimationFrame(() => {
      tree.setFrame(0);
      drawRows(app);
    }));
  });
  tree.element.addEventListener("keydown", (e) => onTreeKey(app, e));
  tree.element.addEventListener("contextmenu", (e) => {
    if (e.target === tree.element) {
      e.preventDefault();
      showMenu(app, e.clientX, e.clientY, null);
    }
  });
}

export function onTreeKey(app: TreeViewHost, e: KeyboardEvent): void {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const index = app.tree.selected !== null ? (app.tree.rowIndex.get(app.tree.selected) ?? -1) : -1;
  if (e.key === "Enter" || e.key === " ") {
    const r = app.tree.rows[index];
    if (!r) return;
    e.preventDefault();
    void activate(app, r.node);
    return;
  }
  if (e.key === "F2" && app.tree.rows[index]) {
    e.preventDefault();
    void renameNode(app, app.tree.rows[index]!.node);
    return;
  }
  if (e.key === "Delete" && app.tree.rows[index]) {
    e.preventDefault();
    void trashNode(app, app.tree.rows[index]!.node);
    return;
  }
  const move = keyTarget(app.tree.rows, index, e.key, app.tree.expanded, Math.max(1, Math.floor(app.tree.element.clientHeight / ROW_HEIGHT) - 1));
  if (!move) return;
  e.preventDefault();
  const target = app.tree.rows[move.index]!;
  app.tree.select(target.node.relPath);
  if (move.toggle) {
    void activate(app, target.node).then(() => scrollRowIntoView(app, target.node.relPath));
    return;
  }
  app.tree.drew(null);
  drawRows(app);
  scrollRowIntoView(app, target.node.relPath);
}

// A row element with its listeners; what it shows comes from fillRow.
function newRow(app: TreeViewHost): HTMLElement {
  const el = h("div", { role: "treeitem", draggable: "true" },
    h("span", { class: "twisty", "aria-hidden": "true" }),
    h("span", { "aria-hidden": "true" }),
    h("span", { class: "row-label" }),
    h("button", { class: "row-more", title: "更多操作", tabindex: "-1", onclick: (e: Event) => { e.stopPropagation(); const r = (e.currentTarget as HTMLElement).getBoundingClientRect(); showMenu(app, r.left, r.bottom, rowNodes.get(el)!); } }, icon("more")));
  el.addEventListener("click", () => void activate(app, rowNodes.get(el)!));
  el.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    const node = rowNodes.get(el)!;
    app.tree.select(node.relPath);
    showMenu(app, e.clientX, e.clientY, node);
  });
  el.addEventListener("dragstart", (e) => {
    const node = rowNodes.get(el)!;
    app.tree.startDrag(node.relPath);
    e.dataTransfer?.setData("text/plain", node.relPath);
    // A file carries which one it is, for a drop outside the tree (the agent's input).
    const recentId = app.vaults.current?.recentId;
    if (!node.directory && node.objectRef && recentId) e.dataTransfer?.setData(VAULT_FILE_TYPE, JSON.stringify({ recentId, stableId: node.objectRef.stableId, relPath: node.relPath, name: node.name }));
    if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
    el.classList.add("dragging");
  });
  el.addEventListener("dragend", () => {
    app.tree.endDrag();
    el.classList.remove("dragging");
    app.tree.element.querySelectorAll(".drop-before, .drop-after, .drop-into").forEach((x) => x.classList.remove("drop-before", "drop-after", "drop-into"));
  });
  el.addEventListener("dragover", (e) => {
    const zone = dropZone(app, e, el, rowNodes.get(el)!);
    if (!zone) return;
    e.preventDefault();
    el.classList.toggle("drop-before", zone === "before");
    el.classList.toggle("drop-after", zone === "after");
    el.classList.toggle("drop-into", zone === "into");
  });
  el.addEventListener("dragleave", () => el.classList.remove("drop-before", "drop-after", "drop-into"));
  el.addEventListener("drop", (e) => {
    const node = rowNodes.get(el)!;
    const zone = dropZone(app, e, el, node);
    el.classList.remove("drop-before", "drop-after", "drop-into");
    if (!zone || !app.tree.dragPath) return;
    e.preventDefault();
    void dropOn(app, app.tree.dragPath, node, zone);
  });
  return el;
}

// Shows an entry in a row element, new or reused.
function fillRow(app: TreeViewHost, el: HTMLElement, r: TreeRow): void {
  const { node, depth } = r;
  rowNodes.set(el, node);
  const isOpen = node.directory && app.tree.expanded.has(node.relPath);
  const dirty = !node.directory && node.objectRef && app.vaults.current ? app.session.drafts.has(app.vaults.current.recentId, node.objectRef.stableId) : false;
  const active = app.session.doc?.relPath === node.relPath;
  const label = node.directory || !isMarkdown(node.name) ? node.name : stem(node.name);
  el.className = `row${active ? " active" : ""}${app.tree.selected === node.relPath ? " selected" : ""}${node.name.startsWith(".") ? " hidden-entry" : ""}`;
  el.setAttribute("aria-selected", String(app.tree.selected === node.relPath));
  el.dataset.path = node.relPath;
  el.dataset.kind = node.directory ? "folder" : "file";
  if (node.directory) el.setAttribute("aria-expanded", String(isOpen));
  else el.removeAttribute("aria-expanded");
  el.setAttribute("aria-level", String(depth + 1));
  el.setAttribute("aria-posinset", String(r.position));
  el.setAttribute("aria-setsize", String(r.siblings));
  el.style.setProperty("--depth", String(depth));
  el.title = node.relPath;
  const [twisty, kind, text] = [el.children[0]!, el.children[1]!, el.children[2]!];
  twisty.textContent = node.directory ? (isOpen ? "▾" : "▸") : "";
  kind.className = `icon ${node.directory ? "icon-folder" : isMarkdown(node.name) ? "icon-note" : "icon-file"}`;
  text.textContent = label;
  const dot = el.querySelector(".dirty-dot");
  if (dirty && !dot) text.after(h("span", { class: "dirty-dot", title: "有未保存的更改" }, "●"));
  else if (!dirty && dot) dot.remove();
}

export async function activate(app: TreeViewHost, node: TreeNode): Promise<void> {
  app.tree.select(node.relPath);
  if (node.directory) {
    if (app.tree.expanded.has(node.relPath)) app.tree.collapse(node.relPath);
    else {
      app.tree.expand(node.relPath);
      if (!app.tree.children.has(node.relPath)) await app.tree.loadFolder(node.relPath);
    }
    renderTree(app);
    return;
  }
  if (!node.objectRef) {
    notify("这个文件没有可用的文档标识，无法打开。", "error");
    return;
  }
  if (app.vaults.current && !isEditorFile(node.name) && opensInReaderFromVault(node.name)) {
    await openInReader(app.vaults.current.recentId, node.objectRef.stableId, node.relPath);
    return;
  }
  if (!isMarkdown(node.name) && !isEditorFile(node.name) && !/\.(txt|json|ya?ml|toml|ini|log)$/i.test(node.name)) {
    notify(`“${node.name}”不是 Markdown 或纯文本，这里还不能打开它。可以在文件管理器中用其他程序打开。`, "info");
    renderTree(app);
    return;
  }
  await app.openNote(node.objectRef.stableId, node.relPath);
}

export function targetFolder(app: TreeViewHost): string {
  const sel = app.tree.selected;
  if (sel !== null) {
    const node = findNode(app, sel);
    if (node?.directory) return node.relPath;
    return parentPath(sel);
  }
  return app.session.doc ? parentPath(app.session.doc.relPath) : "";
}

export function findNode(app: Pick<TreeListing, "tree">, relPath: string): TreeNode | undefined {
  return (app.tree.children.get(parentPath(relPath)) ?? []).find((n) => n.relPath === relPath);
}

export async function toggleHidden(app: TreeViewHost): Promise<void> {
  if (!app.vaults.current) return;
  try {
    const receipt = await api.setShowHidden(app.vaults.current.recentId, !app.tree.showHidden);
    app.tree.setShowHidden(receipt.showHidden);
    await reloadTree(app);
  } catch (error) {
    notify(failureText(error), "error", "无法切换隐藏文件");
  }
}

export function showMenu(app: TreeViewHost, x: number, y: number, node: TreeNode | null): void {
  openMenu(menuItems(app, node), x, y);
}

// What a row's menu offers (the folder's background with no row); the
// command palette lists the open note's.
export function menuItems(app: TreeViewHost, node: TreeNode | null): MenuItem[] {
  const items: MenuItem[] = [];
  const folder = node ? (node.directory ? node.relPath : parentPath(node.relPath)) : "";
  items.push(["new-note", "新建笔记", () => void newNote(app, folder)]);
  items.push(["new-folder", "新建文件夹", () => void newFolder(app, folder)]);
  items.push(["new-canvas", "新建白板", () => void app.newEditorFile(folder, "canvas")]);
  items.push(["new-table", "新建 CSV 表格", () => void app.newEditorFile(folder, "csv")]);
  if (node && !node.directory && node.objectRef && isEditorFile(node.name)) {
    const stableId = node.objectRef.stableId;
    items.push(["open-with", "打开方式…", () => void app.chooseEditor(node.relPath, stableId)]);
  }
  if (node) {
    items.push(["rename", "重命名…", () => void renameNode(app, node)]);
    items.push(["move", "移动到…", () => void moveNode(app, node)]);
    items.push(["duplicate", "创建副本", () => void duplicateNode(app, node)]);
    items.push(["copy-path", "复制相对路径", () => void copyText(node.relPath, "已复制相对路径")]);
    // Copying the full path and showing the file in the file manager come
    // from modules that register them once their commands exist.
    const target = { recentId: app.vaults.current!.recentId, relPath: node.relPath, directory: node.directory, stableId: node.objectRef?.stableId ?? null };
    for (const a of fileActionList()) if (!a.when || a.when(target)) items.push([a.id, a.label, () => void a.run(target)]);
    items.push(["trash", "移到废纸篓", () => void trashNode(app, node), true]);
  }
  return items;
}

export async function copyText(text: string, done: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // The page's own copy, where the async clipboard is not offered.
    const area = h("textarea", { class: "clip-area", readonly: true });
    area.value = text;
    document.body.append(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    if (!ok) {
      notify("无法写入剪贴板。请手动选中路径复制：" + text, "error", "复制失败");
      return;
    }
  }
  notify(done);
}

export async function newNote(app: TreeViewHost, folder = targetFolder(app)): Promise<void> {
  if (!app.vaults.current) return;
  if (folder !== "" && !app.tree.children.has(folder)) await app.tree.loadFolder(folder);
  const taken = (app.tree.children.get(folder) ?? []).map((n) => n.name);
  const recentId = app.vaults.current.recentId;
  let receipt: { relPath: string; objectRef: { stableId: string } } | null = null;
  await promptDialog("新建笔记", "名称", stem(freshNoteName(taken)), "创建", {
    warn: nameWarnings,
    act: async (typed) => {
      try {
        receipt = await api.create(recentId, joinPath(folder, noteFileName(typed)), "");
        return null;
      } catch (error) {
        return failureText(error);
      }
    },
  });
  const made = receipt as { relPath: string; objectRef: { stableId: string } } | null;
  if (!made || app.vaults.current?.recentId !== recentId) return;
  if (folder !== "") app.tree.expand(folder);
  await reloadTree(app);
  app.tree.select(made.relPath);
  await app.openNote(made.objectRef.stableId, made.relPath);
  app.session.editor.focus();
}

export async function newFolder(app: TreeViewHost, parent: string): Promise<void> {
  if (!app.vaults.current) return;
  const recentId = app.vaults.current.recentId;
  let made: string | null = null;
  await promptDialog("新建文件夹", "名称", "新建文件夹", "创建", {
    warn: nameWarnings,
    act: async (name) => {
      try {
        made = (await api.createFolder(recentId, parent, name)).relPath;
        return null;
      } catch (error) {
        return failureText(error);
      }
    },
  });
  if (made === null || app.vaults.current?.recentId !== recentId) return;
  if (parent !== "") app.tree.expand(parent);
  app.tree.select(made);
  await reloadTree(app);
}

export async function renameNode(app: TreeViewHost, node: TreeNode): Promise<void> {
  if (!app.vaults.current) return;
  const recentId = app.vaults.current.recentId;
  let receipt: { relPath: string; previousRelPath: string } | null = null;
  await promptDialog(node.directory ? "重命名文件夹" : "重命名笔记", "新名称", node.name, "重命名", {
    warn: nameWarnings,
    act: async (typed) => {
      if (typed === node.name) return null;
      const newName = !node.directory && isMarkdown(node.name) && !typed.includes(".") ? `${typed}.md` : typed;
      await app.session.flush();
      try {
        receipt = await api.rename(recentId, node, newName);
        return null;
      } catch (error) {
        return failureText(error);
      }
    },
  });
  const done = receipt as { relPath: string; previousRelPath: string } | null;
  if (!done) return;
  followPath(app, done.previousRelPath, done.relPath);
  await reloadTree(app);
  await followLinks(app, recentId, done.previousRelPath, done.relPath);
}

// The links that led to `from` lead to `to`; the person hears how many notes
// changed, and which could not be.
async function followLinks(app: TreeViewHost, recentId: string, from: string, to: string): Promise<void> {
  if (app.vaults.current?.recentId !== recentId) return;
  const after = (await app.tree.collectDocuments()).filter((d) => isMarkdown(d.name));
  const links = await followRenamedLinks(app, recentId, from, to, after);
  if (links.failed.length > 0) notify(`有 ${links.failed.length} 篇笔记中的链接没能更新（${links.failed.slice(0, 3).join("、")}），它们刚被别处修改过。请打开这些笔记，把链接改成新名称。`, "error", "链接未全部更新");
  else if (links.rewritten.length > 0) notify(`已更新 ${links.rewritten.length} 篇笔记中指向它的链接。`);
  // The backlinks and the outline follow what the rewrite wrote.
  if (links.rewritten.length > 0) app.panel.refresh();
}

// A file renamed or moved outside the program whose identity the store kept:
// its tab, the open note and its links follow as after a rename made here.
export async function followOutsideMove(app: TreeViewHost, recentId: string, from: string, to: string): Promise<void> {
  if (app.vaults.current?.recentId !== recentId) return;
  followPath(app, from, to);
  app.tree.forgetFiles();
  await followLinks(app, recentId, from, to);
}

export async function moveNode(app: TreeViewHost, node: TreeNode): Promise<void> {
  const dest = await pickDestination(app, node);
  if (dest === null) return;
  if (dest.recentId !== app.vaults.current?.recentId) await moveToVault(app, node, dest.recentId, dest.path);
  else await moveTo(app, node, dest.path);
}

export async function moveTo(app: TreeViewHost, node: TreeNode, dest: string): Promise<void> {
  if (!app.vaults.current) return;
  const recentId = app.vaults.current.recentId;
  await app.session.flush();
  try {
    const receipt = await withProgress("正在移动…", () => api.move(recentId, node, dest));
    followPath(app, receipt.previousRelPath, receipt.relPath);
    if (dest !== "") app.tree.expand(dest);
    await reloadTree(app);
    await followLinks(app, recentId, receipt.previousRelPath, receipt.relPath);
  } catch (error) {
    notify(failureText(error), "error", "移动失败");
  }
}

export function followPath(app: TreeViewHost, from: string, to: string): void {
  app.session.moved((p) => rebase(p, from, to));
  app.tabs.moved(from, to);
  // The header and the tree show the open note's new path at once.
  app.session.changed();
  if (app.tree.selected !== null) app.tree.select(rebase(app.tree.selected, from, to));
  for (const f of [...app.tree.expanded]) {
    const moved = rebase(f, from, to);
    if (moved !== f) {
      app.tree.folderMoved(f, moved);
    }
  }
}

export async function pickDestination(app: TreeViewHost, node: TreeNode): Promise<{ recentId: string; path: string } | null> {
  if (!app.vaults.current) return null;
  const home = app.vaults.current;
  let recentId = home.recentId;
  const exclude = node.directory ? node.relPath : null;
  let chosen: string | null = null;
  const list = h("div", { class: "dest-tree", role: "tree" });
  // Other vaults take a single Markdown note; folders and other files stay in their vault.
  const others = node.directory || !isMarkdown(node.name) || !node.objectRef ? [] : app.vaults.list.filter((v) => v.recentId !== home.recentId && v.availability === "ok");
  const vaultPick = h("select", { class: "text-input", id: "move-vault", "aria-label": "目标知识库" },
    h("option", { value: home.recentId }, `${home.displayName}（当前）`), ...others.map((v) => h("option", { value: v.recentId }, v.displayName)));
  const confirm = { label: "移动到这里", value: "ok", kind: "primary" as const };
  const select = (path: string, el: HTMLElement) => {
    chosen = path;
    list.querySelectorAll(".dest-row.selected").forEach((x) => x.classList.remove("selected"));
    el.classList.add("selected");
  };
  const addRows = async (sub: string, container: HTMLElement, depth: number) => {
    let folders: MoveFolder[];
    try {
      folders = await api.moveFolders(recentId, sub, recentId === home.recentId ? exclude : null);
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
  const fill = async () => {
    clear(list);
    chosen = null;
    const name = app.vaults.list.find((v) => v.recentId === recentId)?.displayName ?? home.displayName;
    const rootRow = h("div", { class: "dest-row", role: "treeitem", "data-path": "", style: "--depth:0" }, h("span", { class: "twisty" }, ""), h("span", { class: "icon icon-vault" }), h("span", {}, name));
    rootRow.addEventListener("click", () => select("", rootRow));
    list.append(rootRow);
    await addRows("", list, 1);
  };
  vaultPick.addEventListener("change", () => {
    recentId = vaultPick.value;
    void fill();
  });
  await fill();
  const body = h("div", { class: "move-body" }, others.length > 0 ? h("label", { class: "field" }, h("span", {}, "知识库"), vaultPick) : null, list);
  const d = dialog<string>(`移动“${node.name}”`, body, [{ label: "取消", value: "cancel" }, confirm], { id: "move-dialog" });
  const v = await d.done;
  if (v !== "ok" || chosen === null) return null;
  if (recentId === home.recentId && chosen === parentPath(node.relPath)) return null;
  return { recentId, path: chosen };
}

export async function duplicateNode(app: TreeViewHost, node: TreeNode): Promise<void> {
  if (!app.vaults.current) return;
  await app.session.flush();
  try {
    const receipt = await withProgress("正在创建副本…", () => api.duplicate(app.vaults.current!.recentId, node));
    app.tree.select(receipt.relPath);
    await reloadTree(app);
  } catch (error) {
    notify(failureText(error), "error", "无法创建副本");
  }
}

export async function trashNode(app: TreeViewHost, node: TreeNode): Promise<void> {
  if (!app.vaults.current) return;
  if (app.session.doc && isWithin(app.session.doc.relPath, node.relPath)) {
    await app.session.flush();
  }
  try {
    const recentId = app.vaults.current.recentId;
    const receipt = await withProgress("正在移到废纸篓…", () => api.remove(recentId, node));
    if (app.session.doc && isWithin(app.session.doc.relPath, node.relPath)) {
      app.session.drafts.drop(app.vaults.current.recentId, app.session.doc.stableId);
      app.session.closed();
      app.renderDocument();
    }
    app.tree.select(null);
    app.tabs.removedWithin(node.relPath);
    app.renderDocument();
    await reloadTree(app);
    // No question first: the undo brings it back where it was.
    notify(`已将“${node.name}”移到废纸篓`, "info", undefined, {
      label: "撤销",
      run: () => void undoTrash(app, recentId, receipt.trashId),
    });
  } catch (error) {
    notify(failureText(error), "error", "无法移到废纸篓");
  }
}

export async function undoTrash(app: TreeViewHost, recentId: string, trashId: string): Promise<void> {
  try {
    const back = await api.restore(recentId, trashId);
    if (app.vaults.current?.recentId === recentId) await reloadTree(app);
    notify(`已恢复“${baseName(back.relPath)}”`);
  } catch (error) {
    notify(failureText(error), "error", "无法撤销");
  }
}
