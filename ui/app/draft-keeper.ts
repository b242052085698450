import type { OpenDocument } from "./app-common";
import type { Draft } from "./drafts";
import type { EditorSession } from "./editor-session";
import { leaveRevision, saveRevision, type RevisionHost } from "./revision-mode";

// Leaving a note saves it, its draft or the file editor shown in its place.
export interface DraftKeeperHost extends RevisionHost {
  readonly session: RevisionHost["session"] & Pick<EditorSession, "cancelSave" | "drafts">;
  save(quietConflict?: boolean): Promise<void>;
  closeFileEditor(): Promise<boolean>;
}

// The draft an open note leaves, or none when nothing is unsaved.
export function draftOf(recentId: string, doc: OpenDocument, text: string): Draft | null {
  if (doc.state === "clean") return null;
  return { recentId, stableId: doc.stableId, relPath: doc.relPath, text, baseHash: doc.baseHash };
}

export function flushDraft(app: DraftKeeperHost): void {
  if (!app.session.doc || !app.vaults.current) return;
  const draft = draftOf(app.vaults.current.recentId, app.session.doc, app.session.editor.text());
  if (draft) app.session.drafts.put(draft);
}

export async function flushSave(app: DraftKeeperHost): Promise<void> {
  const session = app.session.inRevision();
  if (session) await saveRevision(app, session);
  else if (app.session.doc?.state === "dirty") await app.save();
}

// Before another document replaces this one: save what can be saved; the
// draft keeps whatever could not. False, with nothing left, when a file
// editor's tab stays open.
export async function leaveDocument(app: DraftKeeperHost): Promise<boolean> {
  if (!(await app.closeFileEditor())) return false;
  await leaveRevision(app);
  if (!app.session.doc) return true;
  flushDraft(app);
  if (app.session.doc.state === "dirty") await app.save(true);
  app.session.cancelSave();
  return true;
}
