// Backlinks: the notes whose text links to the open one. The search index
// finds the candidates by the note's name; a hit counts when its snippet
// holds a [[link]] that resolves to this note.
import { api } from "../api";
import { failureText, shownName } from "../app-common";
import { h } from "../dom";
import { baseName, isMarkdown, stem } from "../paths";
import { registerPanel } from "../shell/workspaces";
import { resolveLink, wikiTargets } from "./links";

export function installBacklinks(): void {
  registerPanel({
    id: "backlinks",
    label: "反向链接",
    async render(container, ctx) {
      const doc = ctx.document();
      if (!doc) {
        container.append(h("p", { class: "muted panel-empty" }, "打开一篇笔记后，这里列出链接到它的笔记。"));
        return;
      }
      const name = isMarkdown(baseName(doc.relPath)) ? stem(baseName(doc.relPath)) : baseName(doc.relPath);
      const status = h("p", { class: "muted panel-empty" }, "正在查找…");
      container.append(status);
      let response;
      try {
        response = await api.search(doc.recentId, name, 200);
      } catch (error) {
        status.textContent = failureText(error);
        return;
      }
      if (ctx.document()?.stableId !== doc.stableId) return;
      const list = h("div", { class: "backlinks", id: "backlinks" });
      for (const d of response?.documents ?? []) {
        if (d.objectRef.stableId === doc.stableId) continue;
        const snippets = d.matches.filter((m) => m.matchKind === "content" && wikiTargets(m.snippet).some((t) => resolveLink(t, [doc.relPath]) !== null));
        if (snippets.length === 0) continue;
        list.append(h("div", { class: "backlink", "data-path": d.relPath },
          h("button", { class: "backlink-title", onclick: () => void ctx.openPath(d.relPath) }, shownName(d.name), d.parentPath ? h("span", { class: "result-path" }, d.parentPath) : null),
          ...snippets.slice(0, 2).map((m) => h("p", { class: "backlink-snippet" }, m.snippet))));
      }
      status.remove();
      if (list.childElementCount === 0) container.append(h("p", { class: "muted panel-empty" }, `还没有笔记链接到“${name}”。在别的笔记里写 [[${name}]] 即可链接到它。`));
      else container.append(h("p", { class: "panel-count muted" }, `${list.childElementCount} 篇笔记链接到这里`), list);
    },
  });
}
