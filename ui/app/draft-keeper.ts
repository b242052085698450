import type { App } from "./app";
import type { OpenDocument } from "./app-common";
import type { Draft } from "./drafts";
import { save } from "./editor-pane";
import { closeFileEditor } from "./editors/host";
import { inRevision, leaveRevision, saveRevision } from "./revision-mode";

// The draft an open note leaves, or none when nothing is unsaved.
export function draftOf(recentId: string, doc: OpenDocument, text: string): Draft | null {
  if (doc.state === "clean") return null;
  return { recentId, stableId: doc.stableId, relPath: doc.relPath, text, baseHash: doc.baseHash };
}

export function flushDraft(app: App): void {
  if (!app.doc || !app.vault) return;
  const draft = draftOf(app.vault.recentId, app.doc, app.editor.text());
  if (draft) app.drafts.put(draft);
}

export async function flushSave(app: App): Promise<void> {
  const session = inRevision(app);
  if (session) await saveRevision(app, session);
  else if (app.doc?.state === "dirty") await save(app);
}

// Before another document replaces this one: save what can be saved; the
// draft keeps whatever could not.
export async function leaveDocument(app: App): Promise<void> {
  await closeFileEditor(app);
  await leaveRevision(app);
  if (!app.doc) return;
  flushDraft(app);
  if (app.doc.state === "dirty") await save(app, true);
  if (app.saveTimer) clearTimeout(app.saveTimer);
  app.saveTimer = null;
}
