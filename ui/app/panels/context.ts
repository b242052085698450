// What the right panel's sections see of the knowledge workspace.
import type { App } from "../app";
import { api } from "../api";
import { offsetOf } from "../highlight";
import { openLink } from "./links";
import { flushSave } from "../draft-keeper";
import { reloadTree } from "../tree-view";
import type { PanelContext } from "../shell/workspaces";

export function panelContext(app: App): PanelContext {
  return {
    document: () => (app.doc && app.vault ? { recentId: app.vault.recentId, stableId: app.doc.stableId, relPath: app.doc.relPath, baseHash: app.doc.baseHash } : null),
    text: () => (app.doc && app.editor ? app.editor.text() : ""),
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
    replaceText: (text) => {
      if (!app.doc) return;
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
      if (doc.state === "clean") app.editor.load(content.text, Math.min(app.editor.view.state.selection.main.head, content.text.length));
      app.renderAfterReload();
    },
  };
}
