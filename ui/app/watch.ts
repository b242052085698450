import { api, type VaultChange } from "./api";
import type { EditorSession } from "./editor-session";
import type { VaultSession } from "./vault-session";

// A change on disk takes the tree again and, when it can, the open note's text.
export interface WatchHost {
  readonly vaults: Pick<VaultSession, "current">;
  readonly session: Pick<EditorSession, "doc" | "inRevision" | "tookDiskText">;
  reloadTree(): Promise<void>;
  renderDocument(): void;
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

export async function applyChanges(app: WatchHost, changes: VaultChange[]): Promise<void> {
  await app.reloadTree();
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
