import type { KnowledgeWorkspace } from "./knowledge-workspace";
import type { OpenDocument } from "./app-common";
import type { Draft } from "./drafts";
import { save } from "./editor-pane";
import { closeFileEditor } from "./editors/host";
import { leaveRevision, saveRevision } from "./revision-mode";

// The draft an open note leaves, or none when nothing is unsaved.
export function draftOf(recentId: string, doc: OpenDocument, text: string): Draft | null {
  if (doc.state === "clean") return null;
  return { recentId, stableId: doc.stableId, relPath: doc.relPath, text, baseHash: doc.baseHash };
}

export function flushDraft(app: KnowledgeWorkspace): void {
  if (!app.session.doc || !app.vaults.current) return;
  const draft = draftOf(app.vaults.current.recentId, app.session.doc, app.session.editor.text());
  if (draft) app.session.drafts.put(draft);
}

export async function flushSave(app: KnowledgeWorkspace): Promise<void> {
  const session = app.session.inRevision();
  if (session) await saveRevision(app, session);
  else if (app.session.doc?.state === "dirty") await save(app);
}

// Before another document replaces this one: save what can be saved; the
// draft keeps whatever could not.
export async function leaveDocument(app: KnowledgeWorkspace): Promise<void> {
  await closeFileEditor(app);
  await leaveRevision(app);
  if (!app.session.doc) return;
  flushDraft(app);
  if (app.session.doc.state === "dirty") await save(app, true);
  app.session.cancelSave();
}
