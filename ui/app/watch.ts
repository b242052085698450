import { api, type VaultChange } from "./api";
import type { App } from "./app";
import { renderDocument } from "./editor-pane";
import { reloadTree } from "./tree-view";

export function onVaultChanged(app: App, change: VaultChange): void {
  if (!app.vault || change.recentId !== app.vault.recentId) return;
  app.pendingChanges.push(change);
  if (app.changeTimer) clearTimeout(app.changeTimer);
  app.changeTimer = setTimeout(() => void applyChanges(app), 150);
}

// Whether a batch of changes means the open, unedited note must be read
// again: its last change is a modification to text it does not hold.
export function needsReload(changes: VaultChange[], doc: { relPath: string; baseHash: string; state: string }): boolean {
  const mine = changes.filter((c) => c.relPath === doc.relPath);
  const last = mine[mine.length - 1];
  return !!last && last.changeKind === "modified" && last.observedHash !== doc.baseHash && doc.state === "clean";
}

export async function applyChanges(app: App): Promise<void> {
  const changes = app.pendingChanges.splice(0);
  await reloadTree(app);
  const doc = app.session.doc;
  if (!doc || !app.vault) return;
  // A draft being edited is not replaced: its next save reports the change.
  if (needsReload(changes, doc) && !app.session.inRevision()) {
    try {
      const content = await api.read(app.vault.recentId, doc.stableId);
      if (app.session.doc === doc && doc.state === "clean") {
        app.session.tookDiskText(doc, content.hash, content.text);
        renderDocument(app);
      }
    } catch {
      // the next save reports what happened to the file
    }
  }
}
