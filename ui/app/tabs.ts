// The middle column's tabs: notes open side by side, one editor shown.
//
// State owners of the window (ui/app): each area keeps the state it changes
// and others read it through the owner's methods, never by assigning fields.
//   tabs   TabStrip (here): the open tabs of the shown vault, the strips the
//          other vaults left behind, and the tab bar it draws into; it tells
//          its subscribers of each change, and the tab bar (editor-pane.ts)
//          redraws on it and on the editor session's changes.
//   tree   FileTree (file-tree.ts): folder listings, open folders, the stored
//          order, hidden files, the rows as drawn, the selection and the
//          vault's walked file list; it loads the listings and the order
//          itself, changes only through its named methods and tells its
//          subscribers; tree-view.ts and drag-drop.ts drive it, others
//          expand, list, reveal or reset through it.
//   panels RightPanel (shell/right-panel.ts): which section is shown and when
//          it draws, and the outline's follow-up after an edit
//          (panels/outline.ts). Sections see the note only through
//          PanelContext, links resolve through LinkHost (panels/links.ts) and
//          the graph lists notes through a NoteListing (graph/graph-view.ts).
//   editor EditorSession (editor-session.ts): the open note or file editor,
//          the revision draft, unsaved drafts, the pending autosave, the
//          editor and each vault's walk of opened notes (nav-history.ts);
//          the editor area changes it, others read it and subscribe.
//   vault  VaultSession (vault-session.ts): the vaults known and the one shown;
//          vault-list.ts changes it.
//   search SearchBox (search-panel.ts): the box, its results, whether they
//          stand in the tree's place (told to its subscribers: the tree
//          view draws itself again when given back), and the search
//          waiting for typing to pause.
//   filter PropertyFilter (property-filter.ts): the property condition that
//          narrows search and the properties read to match it; search reads
//          it, its row under the search box (property-filter-row.ts)
//          changes it.
// Views draw themselves on their owners' changes (the tree in tree-view.ts,
// the header and the tabs in editor-pane.ts), so no area asks another to
// redraw. Each area declares beside its code the owners it reads and the steps it
// starts in other areas (TreeViewHost, EditorPaneHost, SearchHost, …) and
// takes only that; the shell (app.ts) makes one of each owner, offers every
// step (their sum is knowledge-workspace.ts) and hands itself to each area
// as that part. Quick notes, the web clipper and the trash reach notes
// through its NoteAccess.
import { clear, h } from "./dom";
import { isMarkdown, isWithin, rebase, stem, baseName } from "./paths";

export interface Tab {
  stableId: string;
  relPath: string;
  // A kept tab stays when another note opens; a preview tab (not kept) is
  // taken over by the next note opened, so browsing does not grow the strip.
  kept?: boolean;
}

export const TAB_LIMIT = 24;

// Opening reuses the note's own tab, else takes the place of the preview tab,
// else adds a preview tab after the active one; the oldest leaves once there
// are too many.
export function withTab(tabs: Tab[], tab: Tab, active: string | null): Tab[] {
  const at = tabs.findIndex((t) => t.stableId === tab.stableId);
  if (at >= 0) return tabs.map((t, i) => (i === at ? { ...tab, kept: t.kept || tab.kept } : t));
  const preview = tabs.findIndex((t) => !t.kept);
  if (preview >= 0) return tabs.map((t, i) => (i === preview ? tab : t));
  const after = active === null ? -1 : tabs.findIndex((t) => t.stableId === active);
  const next = [...tabs];
  next.splice(after >= 0 ? after + 1 : next.length, 0, tab);
  while (next.length > TAB_LIMIT) next.splice(next.findIndex((t) => t.stableId !== tab.stableId), 1);
  return next;
}

// Closing the active tab moves to its right neighbour, else its left one.
export function withoutTab(tabs: Tab[], stableId: string, active: string | null): { tabs: Tab[]; next: Tab | null } {
  const at = tabs.findIndex((t) => t.stableId === stableId);
  if (at < 0) return { tabs, next: tabs.find((t) => t.stableId === active) ?? null };
  const rest = tabs.filter((t) => t.stableId !== stableId);
  if (active !== stableId) return { tabs: rest, next: rest.find((t) => t.stableId === active) ?? null };
  return { tabs: rest, next: rest[at] ?? rest[at - 1] ?? null };
}

// Editing a note or double-clicking its tab keeps the tab.
export function keptTab(tabs: Tab[], stableId: string): Tab[] {
  return tabs.some((t) => t.stableId === stableId && !t.kept) ? tabs.map((t) => (t.stableId === stableId ? { ...t, kept: true } : t)) : tabs;
}

// The tab a step away from the active one, wrapping round the strip.
export function stepTab(tabs: Tab[], active: string | null, step: number): Tab | null {
  if (tabs.length === 0) return null;
  const at = tabs.findIndex((t) => t.stableId === active);
  if (at < 0) return tabs[0]!;
  return tabs[(((at + step) % tabs.length) + tabs.length) % tabs.length]!;
}

export function tabLabel(relPath: string): string {
  const name = baseName(relPath);
  return isMarkdown(name) ? stem(name) : name;
}

// How a tab looks: whether it is the one shown and whether it has unsaved
// changes. The editor knows both; the strip asks when it draws.
export interface TabLook {
  active: boolean;
  dirty: boolean;
}

export interface TabActions {
  close: (stableId: string) => void;
  open: (tab: Tab) => void;
  keep: (stableId: string) => void;
  // Every tab in a menu at the point, from the strip's list button.
  list: (x: number, y: number) => void;
}

export class TabStrip {
  readonly bar: HTMLElement = h("div", { id: "tabs", class: "tabs", role: "tablist", hidden: true });
  // Shown while the strip holds more tabs than it shows: the tabs scrolled
  // out are reached from its list without the wheel.
  readonly more: HTMLButtonElement = h("button", { id: "tabs-more", class: "icon-btn tabs-more", title: "所有标签页", "aria-label": "所有标签页", hidden: true,
    onclick: () => {
      const r = this.more.getBoundingClientRect();
      this.list?.(r.left, r.bottom);
    } }, "⌄") as HTMLButtonElement;
  readonly row: HTMLElement = h("div", { class: "tab-row", hidden: true }, this.bar, this.more);
  private list: ((x: number, y: number) => void) | null = null;
  private open: Tab[] = [];
  // The strips of the other vaults opened in this window, by recentId.
  private readonly parked = new Map<string, Tab[]>();
  // The tabs in the page by note, with what each was drawn from: opening a
  // note redraws the tabs whose look changed, not the whole bar.
  private drawn = new Map<string, { el: HTMLElement; look: string }>();

  get tabs(): readonly Tab[] {
    return this.open;
  }

  has(stableId: string): boolean {
    return this.open.some((t) => t.stableId === stableId);
  }

  opened(tab: Tab, active: string | null): void {
    this.open = withTab(this.open, tab, active);
    this.changed();
  }

  // `tellLater`: the caller draws the strip itself once the key that kept
  // the tab has been painted.
  keep(stableId: string, tellLater = false): void {
    this.open = keptTab(this.open, stableId);
    if (!tellLater) this.changed();
  }

  remove(stableId: string): void {
    this.open = withoutTab(this.open, stableId, null).tabs;
    this.changed();
  }

  // The tab shown once `stableId` closes while `active` is shown.
  nextAfterClosing(stableId: string, active: string | null): Tab | null {
    return withoutTab(this.open, stableId, active).next;
  }

  step(active: string | null, step: number): Tab | null {
    return stepTab(this.open, active, step);
  }

  // A file or folder moved from `from` to `to`.
  moved(from: string, to: string): void {
    this.open = this.open.map((t) => ({ ...t, relPath: rebase(t.relPath, from, to) }));
    this.changed();
  }

  // A file or folder at `relPath` left the vault.
  removedWithin(relPath: string): void {
    this.open = this.open.filter((tab) => !isWithin(tab.relPath, relPath));
    this.changed();
  }

  // Each vault keeps its own tabs: the ones left here come back with it.
  park(recentId: string): void {
    this.parked.set(recentId, this.open);
  }

  unpark(recentId: string): void {
    this.open = this.parked.get(recentId) ?? [];
    this.changed();
  }

  // The strip a vault had when the window last closed, shown when it opens.
  adopt(recentId: string, tabs: readonly Tab[]): void {
    this.parked.set(recentId, tabs.slice(0, TAB_LIMIT));
  }

  // Told of every change of the open tabs; the tab bar's view redraws on it.
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private readonly listeners = new Set<() => void>();

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }

  // Told after each draw, which follows every change of the strip.
  onDrawn(listener: () => void): void {
    this.drawnListeners.push(listener);
  }

  private readonly drawnListeners: (() => void)[] = [];

  draw(lookOf: (tab: Tab) => TabLook, shown: string | null, actions: TabActions): void {
    const bar = this.bar;
    bar.hidden = this.open.length === 0;
    const before = this.drawn;
    const now = new Map<string, { el: HTMLElement; look: string }>();
    if (before.size === 0) clear(bar);
    let at: ChildNode | null = bar.firstChild;
    for (const t of this.open) {
      const { active, dirty } = lookOf(t);
      const look = [t.relPath, active, dirty, !!t.kept].join("|");
      let drawn = before.get(t.stableId);
      if (drawn && drawn.look === look) before.delete(t.stableId);
      else drawn = { el: tabElement(t, active, dirty, actions.close, actions.open, actions.keep), look };
      now.set(t.stableId, drawn);
      if (at === drawn.el) at = at.nextSibling;
      else bar.insertBefore(drawn.el, at);
    }
    for (const gone of before.values()) gone.el.remove();
    while (at) {
      const next: ChildNode | null = at.nextSibling;
      at.remove();
      at = next;
    }
    this.drawn = now;
    this.row.hidden = bar.hidden;
    this.list = actions.list;
    if (!this.watched && typeof ResizeObserver === "function") {
      this.watched = true;
      new ResizeObserver(() => this.fit()).observe(bar);
    }
    this.active = shown ? (now.get(shown)?.el ?? null) : null;
    this.fit();
    for (const listener of this.drawnListeners) listener();
  }

  private watched = false;
  private active: HTMLElement | null = null;

  // After a draw and whenever the strip's width changes: the list button
  // while tabs are out of view, and the active tab scrolled into it.
  private fit(): void {
    const bar = this.bar;
    this.more.hidden = bar.hidden || bar.scrollWidth <= bar.clientWidth + 1;
    const el = this.active;
    if (!el?.isConnected) return;
    const left = el.offsetLeft - bar.offsetLeft;
    if (left < bar.scrollLeft) bar.scrollLeft = left;
    else if (left + el.offsetWidth > bar.scrollLeft + bar.clientWidth) bar.scrollLeft = left + el.offsetWidth - bar.clientWidth;
  }
}

function tabElement(t: Tab, active: boolean, dirty: boolean, close: (stableId: string) => void, open: (tab: Tab) => void, keep: (stableId: string) => void): HTMLElement {
  const el = h("div", { class: `tab${active ? " active" : ""}${t.kept ? "" : " preview"}`, role: "tab", "aria-selected": String(active), "data-stable-id": t.stableId, "data-path": t.relPath, title: t.kept ? t.relPath : `${t.relPath}\n预览标签页：打开别的笔记会替换它，双击或编辑后保留` },
    h("span", { class: "tab-label" }, tabLabel(t.relPath)),
    dirty ? h("span", { class: "dirty-dot", title: "有未保存的更改" }, "●") : null,
    h("button", { class: "tab-close", title: "关闭标签页", "aria-label": "关闭标签页", onclick: (e: Event) => { e.stopPropagation(); close(t.stableId); } }, "×"));
  // The second click of a double click keeps the tab.
  el.addEventListener("click", (e) => (e.detail >= 2 ? keep(t.stableId) : open(t)));
  el.addEventListener("dblclick", () => keep(t.stableId));
  el.addEventListener("auxclick", (e) => {
    if ((e as MouseEvent).button === 1) close(t.stableId);
  });
  return el;
}
