// What the command palette lists: the window's keyboard actions, the
// workspaces, the right panel's sections, the columns, the sidebar's
// buttons (whichever modules added them), and the open note's own menu.
import type { PaletteEntry } from "./command-palette";
import type { FileTree } from "./file-tree";
import type { VaultSession } from "./vault-session";
import { menuItems, type TreeViewHost } from "./tree-view";
import { ACTION_LABELS, type Action } from "./shortcuts";
import { WORKSPACES, panelList, type Columns, type Shell } from "./shell/workspaces";
import type { RightPanel } from "./shell/right-panel";

export interface PaletteHost extends TreeViewHost {
  readonly vaults: TreeViewHost["vaults"] & Pick<VaultSession, "button">;
  readonly shell: Shell;
  readonly columns: Columns;
  readonly panel: RightPanel;
  readonly root: HTMLElement;
  readonly tree: TreeViewHost["tree"] & Pick<FileTree, "find">;
  runAction(action: Exclude<Action, "escape">): void;
  toggleTask(): void;
}

export function paletteEntries(app: PaletteHost): PaletteEntry[] {
  const entries: PaletteEntry[] = ACTION_LABELS.filter((a) => a.action !== "palette").map((a) => ({ id: a.action, label: a.label, keys: a.keys, run: () => app.runAction(a.action) }));
  entries.push({ id: "toggle-task", label: "勾选或取消任务", keys: "Ctrl+Enter", run: () => app.toggleTask() });
  for (const w of WORKSPACES) entries.push({ id: `workspace-${w.id}`, label: `转到${w.label}`, run: () => app.shell.show(w.id) });
  for (const p of panelList()) {
    entries.push({
      id: `panel-${p.id}`,
      label: `右栏：${p.label}`,
      run: () => {
        app.shell.show("knowledge");
        if (!app.columns.state.rightOpen) app.columns.toggle("right");
        app.panel.show(p.id);
      },
    });
  }
  entries.push({ id: "vaults", label: "切换知识库…", run: () => app.vaults.button.click() });
  entries.push({ id: "toggle-left", label: "显示或收起左栏", run: () => app.columns.toggle("left") });
  entries.push({ id: "toggle-right", label: "显示或收起右栏", run: () => app.columns.toggle("right") });
  // The sidebar's buttons, by the name they show or their tooltip.
  for (const b of app.root.querySelectorAll<HTMLButtonElement>("#left-column .tree-toolbar button[id], #left-column .sidebar-footer button[id]")) {
    const label = (b.textContent?.trim() || b.title.replace(/\s*\(.*\)$/, "")).trim();
    if (!label || entries.some((e) => e.label === label)) continue;
    entries.push({ id: `button-${b.id}`, label, run: () => b.click() });
  }
  const doc = app.session.doc;
  const node = doc ? app.tree.find(doc.relPath) : undefined;
  if (node) {
    for (const [id, label, act] of menuItems(app, node)) {
      if (id.startsWith("new-")) continue;
      entries.push({ id: `note-${id}`, label: `当前笔记：${label}`, run: act });
    }
  }
  return entries;
}
