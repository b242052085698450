import { api, type VaultChange } from "./api";
import type { TreeNode } from "./wire/vault";
import type { EditorSession } from "./editor-session";
import type { FileTree } from "./file-tree";
import { parentPath } from "./paths";
import type { TabStrip } from "./tabs";
import type { VaultSession } from "./vault-session";

// A change on disk takes the tree again and, when it can, the open note's text.
export interface WatchHost {
  readonly vaults: Pick<VaultSession, "current">;
  readonly session: Pick<EditorSession, "doc" | "inRevision" | "tookDiskText">;
  readonly tree: Pick<FileTree, "children" | "files">;
  readonly tabs: Pick<TabStrip, "tabs">;
  reloadTree(): Promise<void>;
  renderDocument(): void;
  // A file that left `from` and kept its identity at `to`, moved or renamed
  // outside the program: what follows an in-app rename follows it too.
  followOutsideMove(recentId: string, from: string, to: string): Promise<void>;
}

// Changes of the shown vault, taken in a batch once they pause.
export function vaultWatcher(app: WatchHost): (change: VaultChange) => void {
  const pending: VaultChange[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  return (change) => {
    if (!app.vaults.current || change.recentId !== app.vaults.current.recentId) return;
    pending.push(change);
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => void applyChanges(app, pending.splice(0)), 150);
  };
}

// Whether a batch of changes means the open, unedited note must be read
// again: its last change is a modification to text it does not hold.
export function needsReload(changes: VaultChange[], doc: { relPath: string; baseHash: string; state: string }): boolean {
  const mine = changes.filter((c) => c.relPath === doc.relPath);
  const last = mine[mine.length - 1];
  return !!last && last.changeKind === "modified" && last.observedHash !== doc.baseHash && doc.state === "clean";
}

// The identity of each file the window knows by path: its listed folders,
// the walked file list, the tabs and the open note.
export function knownIdentities(app: Pick<WatchHost, "tree" | "tabs" | "session">): Map<string, string> {
  const known = new Map<string, string>();
  const take = (n: TreeNode) => {
    if (!n.directory && n.objectRef) known.set(n.relPath, n.objectRef.stableId);
  };
  for (const listing of app.tree.children.values()) listing.forEach(take);
  app.tree.files?.forEach(take);
  for (const t of app.tabs.tabs) known.set(t.relPath, t.stableId);
  if (app.session.doc) known.set(app.session.doc.relPath, app.session.doc.stableId);
  return known;
}

// The paths a batch ends with: removed ones that the window knew, and the
// ones that appeared.
export function departuresAndArrivals(changes: VaultChange[], known: ReadonlyMap<string, string>): { gone: string[]; came: string[] } {
  const last = new Map<string, VaultChange["changeKind"]>();
  for (const c of changes) last.set(c.relPath, c.changeKind);
  const gone: string[] = [];
  const came: string[] = [];
  for (const [path, kind] of last) {
    if (kind === "removed") {
      if (known.has(path)) gone.push(path);
    } else if (!known.has(path)) came.push(path);
  }
  return { gone, came };
}

// Pairs each path that appeared with the path that left holding the same
// identity: the store recognised the file by its content where it arrived.
export function pairMoves(gone: readonly string[], came: readonly string[], before: ReadonlyMap<string, string>, after: ReadonlyMap<string, string>): Array<{ from: string; to: string }> {
  const byId = new Map<string, string>();
  for (const p of gone) byId.set(before.get(p)!, p);
  const moves: Array<{ from: string; to: string }> = [];
  for (const p of came) {
    const id = after.get(p);
    const from = id === undefined ? undefined : byId.get(id);
    if (from === undefined) continue;
    byId.delete(id!);
    moves.push({ from, to: p });
  }
  return moves;
}

// The identities of the arrived paths, each folder listed once (a listing
// is what lets the store recognise a moved file).
async function arrivedIdentities(app: WatchHost, recentId: string, came: readonly string[]): Promise<Map<string, string>> {
  const after = new Map<string, string>();
  for (const folder of new Set(came.map(parentPath))) {
    let listing: readonly TreeNode[] | undefined = app.tree.children.get(folder);
    if (!listing || !came.every((p) => parentPath(p) !== folder || listing!.some((n) => n.relPath === p))) {
      try {
        listing = await api.list(recentId, folder);
      } catch {
        continue; // the folder went again: nothing arrived there
      }
    }
    for (const n of listing) if (!n.directory && n.objectRef) after.set(n.relPath, n.objectRef.stableId);
  }
  return after;
}

export async function applyChanges(app: WatchHost, changes: VaultChange[]): Promise<void> {
  const recentId = app.vaults.current?.recentId;
  const before = knownIdentities(app);
  await app.reloadTree();
  if (recentId !== undefined && app.vaults.current?.recentId === recentId) {
    const { gone, came } = departuresAndArrivals(changes, before);
    if (gone.length > 0 && came.length > 0) {
      const moves = pairMoves(gone, came, before, await arrivedIdentities(app, recentId, came));
      for (const m of moves) {
        if (app.vaults.current?.recentId !== recentId) break;
        await app.followOutsideMove(recentId, m.from, m.to);
      }
    }
  }
  const doc = app.session.doc;
  if (!doc || !app.vaults.current) return;
  // A draft being edited is not replaced: its next save reports the change.
  if (needsReload(changes, doc) && !app.session.inRevision()) {
    try {
      const content = await api.read(app.vaults.current.recentId, doc.stableId);
      if (app.session.doc === doc && doc.state === "clean") {
        app.session.tookDiskText(doc, content.hash, content.text);
        app.renderDocument();
      }
    } catch {
      // the next save reports what happened to the file
    }
  }
}
