// Where the workspaces and the right panel's sections plug in. A module
// that brings a workspace (the reader, notes, the agent) or a panel section
// imports this and makes one call; until then the shell shows what will be
// there.

// Mounts into the container the shell gives; may return a function the
// shell calls when the workspace is shown again (to refresh).
export type Mount = (container: HTMLElement) => void | { shown?: () => void };

export interface WorkspaceSpec {
  id: string;
  label: string;
  icon: string;
  // Where it sits in the navigation bar: the workspaces above, settings and account below.
  place: "top" | "bottom";
}

export const WORKSPACES: WorkspaceSpec[] = [
  { id: "knowledge", label: "知识库", icon: "vault", place: "top" },
  { id: "reader", label: "阅读器", icon: "book", place: "top" },
  { id: "notes", label: "随手记", icon: "note", place: "top" },
  { id: "agent", label: "智能体", icon: "agent", place: "top" },
  { id: "settings", label: "设置", icon: "settings", place: "bottom" },
  { id: "account", label: "账号", icon: "account", place: "bottom" },
];

// Module-local: a registry filled once at start by registerWorkspace (telling its listeners) and read through workspaceMount.
const workspaceMounts = new Map<string, Mount>();
const workspaceListeners: ((id: string) => void)[] = [];

export function registerWorkspace(id: string, mount: Mount): void {
  workspaceMounts.set(id, mount);
  for (const l of workspaceListeners) l(id);
}

export function workspaceMount(id: string): Mount | undefined {
  return workspaceMounts.get(id);
}

export function onWorkspaceRegistered(listener: (id: string) => void): void {
  workspaceListeners.push(listener);
}

// ---- the right panel ----

export interface PanelDocument {
  recentId: string;
  stableId: string;
  relPath: string;
  baseHash: string;
}

// What a section learns of the open note and may ask of the workspace.
export interface PanelContext {
  document(): PanelDocument | null;
  // The open vault's recentId, with or without an open note.
  vault?(): string | null;
  text(): string;
  // The text selected in the editor ("" when nothing is).
  selection?(): string;
  // Where that selection lies in the text (null when nothing is selected).
  selectionRange?(): { from: number; to: number } | null;
  openPath(relPath: string): Promise<void>;
  jumpToLine(line: number): void;
  // The text on disk changed under the panel (a restore, a property edit).
  reload(): Promise<void>;
  // Writes unsaved text now, before a section changes the file itself.
  flush(): Promise<void>;
  // Puts a text into the editor as an unsaved edit (a draft taken back).
  replaceText(text: string): void;
  // Whether the editor holds a revision draft instead of the note.
  revising?(): boolean;
  // Starts editing the note as a revision draft.
  startRevision?(): Promise<void>;
  // A note was created in the vault: the tree and the document list learn of it.
  noteCreated?(relPath: string): Promise<void>;
}

export interface PanelSpec {
  id: string;
  label: string;
  // Called when the section is shown and each time the open note changes while it is shown.
  render: (container: HTMLElement, ctx: PanelContext) => void | Promise<void>;
}

// Module-local: a registry filled once at start by registerPanel (telling its listeners); the right panel reads it through panelList.
const panels: PanelSpec[] = [];
const panelListeners: (() => void)[] = [];

export function registerPanel(spec: PanelSpec): void {
  const at = panels.findIndex((p) => p.id === spec.id);
  if (at >= 0) panels[at] = spec;
  else panels.push(spec);
  for (const l of panelListeners) l();
}

export function panelList(): readonly PanelSpec[] {
  return panels;
}

export function onPanelRegistered(listener: () => void): void {
  panelListeners.push(listener);
}

// ---- actions on a file in the tree ----

export interface FileActionTarget {
  recentId: string;
  relPath: string;
  directory: boolean;
  stableId: string | null;
}

// A menu entry on a tree row (copy a full path, show in the file manager)
// that a module adds once the command behind it exists.
export interface FileAction {
  id: string;
  label: string;
  run: (target: FileActionTarget) => void | Promise<void>;
  // Shown only for the entries it applies to; absent: every entry.
  when?: (target: FileActionTarget) => boolean;
}

// Module-local: a registry filled once at start by registerFileAction and read through fileActionList.
const fileActions: FileAction[] = [];

export function registerFileAction(action: FileAction): void {
  const at = fileActions.findIndex((a) => a.id === action.id);
  if (at >= 0) fileActions[at] = action;
  else fileActions.push(action);
}

export function fileActionList(): readonly FileAction[] {
  return fileActions;
}

// The frame as the workspaces see it: the navigation bar and the columns.
export interface Shell {
  // `remember` false: shown for a moment's need (a file opened), not as the
  // workspace to start in next time.
  show(id: string, remember?: boolean): void;
  current(): string;
  vaultBadge: HTMLElement;
}

export interface ColumnState {
  left: number;
  right: number;
  leftOpen: boolean;
  rightOpen: boolean;
}

export interface Columns {
  state: ColumnState;
  toggle(side: "left" | "right"): void;
  apply(): void;
}
