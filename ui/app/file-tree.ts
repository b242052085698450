// The left column's file tree as state: what each folder lists, which
// folders are open, the stored order, whether hidden files show, and the rows
// as drawn. The tree's own modules (tree-view.ts, drag-drop.ts) change it;
// every other area asks through the methods below (state owners: tabs.ts).
import type { NavigationOrder, TreeNode } from "./wire/vault";
import { h } from "./dom";
import { icon } from "./icons";

export interface TreeRow {
  node: TreeNode;
  depth: number;
  // Its place among its folder's entries, counted from 1, and their number.
  position: number;
  siblings: number;
}

export class FileTree {
  readonly element: HTMLElement = h("div", { id: "tree", class: "tree", role: "tree", "aria-label": "文件", tabindex: "0" });
  readonly canvas: HTMLElement = h("div", { class: "tree-canvas" });
  readonly hiddenToggle: HTMLButtonElement;
  order: NavigationOrder = { version: 1, revision: "", folders: {} };
  readonly children = new Map<string, TreeNode[]>();
  readonly expanded = new Set<string>([""]);
  showHidden = false;
  // Every visible row in order, and the slice in the page.
  rows: TreeRow[] = [];
  rowIndex = new Map<string, number>();
  drawn: { first: number; last: number; rows: TreeRow[] } | null = null;
  frame = 0;
  dragPath: string | null = null;
  private picked: string | null = null;
  // Every file of the vault with an identity, walked once and kept until
  // the tree changes (search-panel.ts collectFiles).
  private walked: TreeNode[] | null = null;

  constructor(toggleHidden: () => void) {
    this.hiddenToggle = h("button", { id: "toggle-hidden", class: "icon-btn", title: "显示隐藏文件", "aria-pressed": "false", onclick: toggleHidden }, icon("eye"));
  }

  // A folder shown open the next time the tree draws.
  expand(folder: string): void {
    this.expanded.add(folder);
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
    return this.children.has(folder);
  }

  listing(folder: string): readonly TreeNode[] | undefined {
    return this.children.get(folder);
  }

  // Another vault is shown: nothing listed, only the top open, hidden files hidden.
  reset(): void {
    this.children.clear();
    this.expanded.clear();
    this.expanded.add("");
    this.showHidden = false;
    this.hiddenToggle.setAttribute("aria-pressed", "false");
  }
}
