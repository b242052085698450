// 作品库, shown in the 智能体 workspace: the crafts delivered into the craft
// library, newest first; choosing one opens its entry page in the reader again.
import "./craft-library.css";
import { api } from "../api";
import { clear, h } from "../dom";
import { errorSentence } from "../errors";
import { formatTime } from "../app-common";
import { openInReader } from "../reader-opening";
import { entryOf, libraryOf, libraryVault, type CraftBundle } from "./craft-library-model";

export function mountCraftLibrary(container: HTMLElement): { shown: () => void } {
  const list = h("ul", { class: "craft-library-list", "aria-label": "作品" });
  const status = h("p", { class: "craft-library-status muted", role: "status" });
  container.append(h("div", { class: "craft-library" },
    h("div", { class: "craft-library-head" }, h("h2", {}, "作品库"),
      h("p", { class: "muted" }, "智能体做好的作品（网页、卡片、图文）存入作品库后在这里，点一项在阅读器中打开。")),
    status, list));
  let loading: Promise<void> | null = null;

  async function load(): Promise<void> {
    try {
      const vault = libraryVault(await api.listRecent());
      const crafts = vault ? libraryOf(await api.list(vault.recentId, "")) : [];
      clear(list);
      status.textContent = crafts.length === 0 ? "作品库还是空的。在对话或文档任务中把作品“存入作品库”，它就会出现在这里。" : "";
      for (const craft of crafts) list.append(row(vault!.recentId, craft));
      list.dataset.count = String(crafts.length);
    } catch (error) {
      status.textContent = errorSentence(error);
    }
  }

  function row(recentId: string, craft: CraftBundle): HTMLElement {
    const said = h("span", { class: "craft-library-said muted", role: "status" });
    return h("li", { class: "craft-library-item", "data-folder": craft.folder },
      h("button", { class: "craft-library-open", title: "在阅读器中打开", onclick: () => void open(recentId, craft, said) },
        h("span", { class: "craft-library-title" }, craft.title),
        h("span", { class: "muted craft-library-meta" }, `第 ${craft.revision} 版${craft.modifiedMs ? ` · ${formatTime(craft.modifiedMs / 1000)}` : ""}`)),
      said);
  }

  async function open(recentId: string, craft: CraftBundle, said: HTMLElement): Promise<void> {
    said.textContent = "";
    try {
      const entry = entryOf(await api.list(recentId, craft.folder));
      if (!entry || !entry.objectRef) {
        said.textContent = "这个作品没有可以打开的网页。";
        return;
      }
      await openInReader(recentId, entry.objectRef.stableId, entry.relPath);
    } catch (error) {
      said.textContent = errorSentence(error);
    }
  }

  const refresh = () => {
    loading ??= load().finally(() => (loading = null));
  };
  refresh();
  return { shown: refresh };
}
