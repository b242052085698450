// What the right panel's sections see of the knowledge workspace.
import type { App } from "../app";
import { api } from "../api";
import { offsetOf } from "../highlight";
import { openLink } from "./links";
import { flushSave } from "../draft-keeper";
import { reloadTree } from "../tree-view";
import type { PanelContext } from "../shell/workspaces";
import { inRevision, startRevision } from "../revision-mode";
import { renderDocument } from "../editor-pane";

export function panelContext(app: App): PanelContext {
  return {
    document: () => (app.doc && app.vault ? { recentId: app.vault.recentId, stableId: app.doc.stableId, relPath: app.doc.relPath, baseHash: app.doc.baseHash } : null),
    vault: () => app.vault?.recentId ?? null,
    // While a draft is edited, the note's text is the one it started from.
    text: () => inRevision(app)?.noteText ?? (app.doc && app.editor ? app.editor.text() : ""),
    selection: () => (app.doc && app.editor ? app.editor.view.state.sliceDoc(app.editor.view.state.selection.main.from, app.editor.view.state.selection.main.to) : ""),
    selectionRange: () => {
      if (!app.doc || !app.editor) return null;
      const { from, to } = app.editor.view.state.selection.main;
      return from < to ? { from, to } : null;
    },
    openPath: (relPath) => openLink(app, relPath),
    jumpToLine: (line) => {
      if (!app.doc) return;
      const at = offsetOf(app.editor.text(), line, 1);
      app.editor.select(at, at);
      app.editor.focus();
    },
    flush: () => flushSave(app),
    noteCreated: async () => {
      app.allDocs = null;
      await reloadTree(app);
    },
    revising: () => inRevision(app) !== null,
    startRevision: () =>
      startRevision(app, () => flushSave(app), () => {
        renderDocument(app);
        app.panel.refresh();
      }),
    replaceText: (text) => {
      if (!app.doc) return;
      // The text taken back ends draft mode: from here on it is the note's.
      const session = inRevision(app);
      if (session?.timer) clearTimeout(session.timer);
      if (session) {
        app.revision = null;
        renderDocument(app);
      }
      const view = app.editor.view;
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, userEvent: "input.paste" });
    },
    reload: async () => {
      const doc = app.doc;
      const vault = app.vault;
      if (!doc || !vault) return;
      const content = await api.read(vault.recentId, doc.stableId);
      if (app.doc !== doc) return;
      doc.baseHash = content.hash;
      if (doc.state === "clean" && !inRevision(app)) app.editor.load(content.text, Math.min(app.editor.view.state.selection.main.head, content.text.length));
      app.renderAfterReload();
    },
  };
}
