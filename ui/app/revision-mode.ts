// Editing a note as a revision draft: the editor holds the draft, and edits
// are stored in the draft, never in the note, until the versions panel
// writes the draft back. Leaving the note keeps the draft for later.
import { api } from "./api";
import { failureText } from "./app-common";
import { h, notify } from "./dom";
import type { EditorSession, RevisionSession } from "./editor-session";
import type { VaultSession } from "./vault-session";
import { api as drafts, pendingDraft } from "./panels/versions";
import type { RevisionDraftReceipt, RevisionDraftState } from "./wire/notes";

export const REVISION_SAVE_MS = 800;

// The open note and its editor; the header's save state shows the draft's.
export interface RevisionHost {
  readonly vaults: Pick<VaultSession, "current">;
  readonly session: Pick<EditorSession, "doc" | "editor" | "inRevision" | "rebased" | "revision" | "revisionStatus" | "setRevision">;
}

// A new draft of the note's text as it is on disk: nothing changed yet.
export function startedDraft(text: string, hash: string): RevisionDraftState {
  return { version: 1, mode: "source", baseline: text, draft: text, baseHash: hash };
}

// The draft with the editor's text. Change regions recorded elsewhere no
// longer lead to the new text, so they are left out.
export function editedDraft(state: RevisionDraftState, text: string): RevisionDraftState {
  return { version: state.version, mode: state.mode, baseline: state.baseline, draft: text, baseHash: state.baseHash };
}

// How a draft session starts over what the store holds: a new draft, the
// stored one resumed, or refused when the note changed after that draft.
export function draftStart(stored: RevisionDraftReceipt | null, text: string, hash: string): "new" | "resume" | "stale" {
  const pending = pendingDraft(stored, text, hash);
  if (!pending) return "new";
  return pending.stale ? "stale" : "resume";
}

export const REVISION_LABELS: Record<RevisionSession["status"], string> = { saved: "草稿已保存", unsaved: "草稿未保存", saving: "正在保存草稿…" };

export async function startRevision(app: RevisionHost, flush: () => Promise<void>, after: () => void): Promise<void> {
  const doc = app.session.doc;
  const vault = app.vaults.current;
  if (!doc || !vault || app.session.inRevision()) return;
  try {
    await flush();
    if (app.session.doc !== doc) return;
    if (doc.state !== "clean") {
      notify("笔记还有没保存的改动。请先保存，再以草稿方式修改。", "error", "无法开始修订草稿");
      return;
    }
    const d = { recentId: vault.recentId, stableId: doc.stableId, relPath: doc.relPath, baseHash: doc.baseHash };
    const [content, stored] = await Promise.all([api.read(d.recentId, d.stableId), drafts.readDraft(d)]);
    if (app.session.doc !== doc) return;
    const how = draftStart(stored, content.text, content.hash);
    if (how === "stale") {
      notify("这篇笔记在修订草稿之后改过。请先在右栏“版本”中查看这份草稿，写回或另行处理后再开始新的草稿。", "error", "无法开始修订草稿");
      return;
    }
    const receipt = how === "resume" && stored ? stored : await drafts.writeDraft(d, startedDraft(content.text, content.hash), stored?.token ?? null);
    if (app.session.doc !== doc) return;
    app.session.rebased(doc, content.hash);
    app.session.setRevision({ recentId: d.recentId, stableId: d.stableId, noteText: content.text, state: receipt.state, token: receipt.token, status: "saved", timer: null });
    app.session.editor.load(receipt.state.draft);
    after();
    app.session.editor.focus();
  } catch (error) {
    notify(failureText(error), "error", "无法开始修订草稿");
  }
}

export function revisionEdited(app: RevisionHost, session: RevisionSession): void {
  session.status = "unsaved";
  if (session.timer) clearTimeout(session.timer);
  session.timer = setTimeout(() => void saveRevision(app, session), REVISION_SAVE_MS);
}

// Stores the editor's text as the draft; the note is not touched.
export async function saveRevision(app: RevisionHost, session: RevisionSession): Promise<void> {
  if (session.timer) {
    clearTimeout(session.timer);
    session.timer = null;
  }
  if (session.status !== "unsaved") return;
  const text = app.session.revision === session ? app.session.editor.text() : session.state.draft;
  const next = editedDraft(session.state, text);
  app.session.revisionStatus(session, "saving");
  try {
    const receipt = await drafts.writeDraft({ recentId: session.recentId, stableId: session.stableId, relPath: "", baseHash: session.state.baseHash }, next, session.token);
    session.state = receipt.state;
    session.token = receipt.token;
    app.session.revisionStatus(session, app.session.revision === session && app.session.editor.text() !== text ? "unsaved" : "saved");
    if (session.status === "unsaved") revisionEdited(app, session);
  } catch (error) {
    app.session.revisionStatus(session, "unsaved");
    notify(failureText(error), "error", "草稿没有保存");
  }
}

// Ends draft mode: pending edits are stored in the draft first.
export async function leaveRevision(app: RevisionHost): Promise<void> {
  const session = app.session.revision;
  if (!session) return;
  await saveRevision(app, session);
  if (app.session.revision === session) app.session.setRevision(null);
}

// The text taken back in the editor ends draft mode without storing it:
// from here on the editor holds the note. Says whether a draft was shown.
export function dropRevision(app: Pick<RevisionHost, "session">): boolean {
  const session = app.session.inRevision();
  if (!session) return false;
  if (session.timer) clearTimeout(session.timer);
  app.session.setRevision(null);
  return true;
}

// The strip above the editor that says the editor holds a draft.
export function revisionBar(onReview: () => void): HTMLElement {
  return h("div", { id: "draft-bar", class: "draft-bar", hidden: true },
    h("strong", {}, "修订草稿"),
    h("span", { class: "muted" }, "改动保存在草稿里，不会写入笔记。满意后在右栏“版本”中写回。"),
    h("button", { id: "draft-review", class: "btn", onclick: onReview }, "查看并写回"));
}
