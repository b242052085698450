import { api } from "./api";
import type { TrashEntry } from "./wire/vault";
import { clear, confirmDialog, dialog, h, notify, withProgress } from "./dom";
import { icon } from "./icons";
import { baseName, parentPath } from "./paths";
import { failureText, formatTime } from "./app-common";
import type { NoteAccess } from "./note-access";

// Newest first, each with where it was and when it left.
export function trashRows(entries: TrashEntry[]): { entry: TrashEntry; name: string; meta: string }[] {
  return [...entries]
    .sort((a, b) => b.deletedAt - a.deletedAt)
    .map((entry) => ({ entry, name: baseName(entry.relPath), meta: `${parentPath(entry.relPath) || "根目录"} · ${formatTime(entry.deletedAt)}` }));
}

export async function showTrash(notes: Pick<NoteAccess, "vault" | "reloadTree">): Promise<void> {
  const recentId = notes.vault();
  if (!recentId) return;
  const list = h("div", { class: "trash-list", role: "listbox" });
  const preview = h("div", { class: "trash-preview" }, h("p", { class: "muted" }, "选择一项以预览。"));
  const restoreBtn = h("button", { id: "trash-restore", class: "btn btn-primary", disabled: true }, "恢复");
  const purgeBtn = h("button", { id: "trash-purge", class: "btn btn-danger", disabled: true }, "彻底删除");
  const body = h("div", { class: "trash" }, list, h("div", { class: "trash-side" }, preview, h("div", { class: "trash-actions" }, purgeBtn, restoreBtn)));
  const d = dialog<string>("废纸篓", body, [{ label: "关闭", value: "close" }], { wide: true, id: "trash-dialog" });
  let current: string | null = null;
  const load = async () => {
    clear(list);
    let entries;
    try {
      entries = await withProgress("正在读取废纸篓…", () => api.listTrash(recentId));
    } catch (error) {
      list.append(h("div", { class: "results-empty" }, failureText(error)));
      return;
    }
    current = null;
    restoreBtn.disabled = purgeBtn.disabled = true;
    clear(preview);
    preview.append(h("p", { class: "muted" }, entries.length ? "选择一项以预览。" : ""));
    if (entries.length === 0) list.append(h("div", { class: "results-empty" }, "废纸篓是空的"));
    for (const { entry: e, name, meta } of trashRows(entries)) {
      const item = h("button", { class: "trash-item", role: "option", "data-trash-id": e.trashId, "data-path": e.relPath },
        h("span", { class: `icon ${e.directory ? "icon-folder" : "icon-note"}` }),
        h("span", { class: "trash-name" }, name, h("span", { class: "trash-meta" }, meta)));
      item.addEventListener("click", () => void select(e.trashId, e.directory, e.recoverable, item));
      list.append(item);
    }
  };
  const select = async (trashId: string, directory: boolean, recoverable: boolean, item: HTMLElement) => {
    current = trashId;
    list.querySelectorAll(".trash-item.selected").forEach((x) => x.classList.remove("selected"));
    item.classList.add("selected");
    restoreBtn.disabled = !recoverable;
    purgeBtn.disabled = false;
    purgeBtn.dataset.directory = String(directory);
    clear(preview);
    if (directory) {
      preview.append(h("p", { class: "muted" }, "这是一个文件夹，恢复后可查看其中的内容。"));
      return;
    }
    try {
      const content = await api.readTrash(recentId, trashId);
      if (current !== trashId) return;
      const text = new TextDecoder("utf-8", { fatal: false }).decode(new Uint8Array(content.bytes));
      preview.append(h("pre", { id: "trash-preview-text" }, text));
    } catch (error) {
      preview.append(h("p", { class: "muted" }, failureText(error)));
    }
  };
  restoreBtn.addEventListener("click", async () => {
    if (!current) return;
    try {
      const receipt = await withProgress("正在恢复…", () => api.restore(recentId, current!));
      notify(`已恢复到“${receipt.relPath}”`);
      await notes.reloadTree();
      await load();
    } catch (error) {
      notify(failureText(error), "error", "恢复失败");
    }
  });
  purgeBtn.addEventListener("click", async () => {
    if (!current) return;
    const directory = purgeBtn.dataset.directory === "true";
    const ok = await confirmDialog("彻底删除", directory ? "这个文件夹及其中的所有内容将被永久删除，无法恢复。" : "这一项将被永久删除，无法恢复。", "彻底删除", true);
    if (!ok) return;
    try {
      await withProgress("正在删除…", () => api.purge(recentId, current!, directory));
      await load();
    } catch (error) {
      notify(failureText(error), "error", "删除失败");
    }
  });
  await load();
  await d.done;
}
