// Versions and drafts of the open note: the kept versions (newest first,
// pinned ones marked), the unsaved draft and the revision draft; each
// previewed as a diff against the current text, with restore, pin and a
// checkpoint of the text as it is now.
import { call } from "../bridge";
import { failureText } from "../app-common";
import { clear, h, notify } from "../dom";
import { registerPanel, type PanelContext, type PanelDocument } from "../shell/workspaces";
import { lineDiff } from "./diff";

export interface DocumentVersion {
  versionId: string;
  createdMs: number;
  hash: string;
  byteSize: number;
  source: string;
  pinned: boolean;
}

export const SOURCE_LABELS: Record<string, string> = { baseline: "初始", auto: "自动", manual: "手动保存", external: "外部修改", restore: "恢复前" };

export const api = {
  list: (d: PanelDocument) => call<{ versions: DocumentVersion[]; warning: string | null }>("knowledge_vault_list_versions", { recentId: d.recentId, stableId: d.stableId }),
  read: (d: PanelDocument, versionId: string) => call<{ version: DocumentVersion; text: string }>("knowledge_vault_read_version", { recentId: d.recentId, stableId: d.stableId, versionId }),
  pin: (d: PanelDocument, versionId: string, pinned: boolean) => call<unknown>("knowledge_vault_pin_version", { recentId: d.recentId, stableId: d.stableId, versionId, pinned }),
  checkpoint: (recentId: string, stableId: string, expectedHash: string, source: "manual" | "external") =>
    call<DocumentVersion | null>("knowledge_vault_checkpoint_version", { recentId, stableId, expectedHash, source }),
  restore: (d: PanelDocument, versionId: string) =>
    call<{ write: { outcome: string } }>("knowledge_vault_restore_version", { recentId: d.recentId, stableId: d.stableId, versionId, beforeHash: d.baseHash }),
  readDraft: (d: PanelDocument) => call<{ text?: string; baseHash?: string; [k: string]: unknown } | null>("knowledge_vault_read_revision_draft", { recentId: d.recentId, stableId: d.stableId }),
};

function when(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getMonth() + 1}月${d.getDate()}日 ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function diffView(before: string, after: string): HTMLElement {
  const lines = lineDiff(before, after);
  const box = h("div", { class: "diff", id: "version-diff" });
  if (!lines) {
    box.append(h("p", { class: "muted" }, "两段文字差别太大，这里直接显示版本的内容。"), h("pre", {}, after));
    return box;
  }
  const changed = lines.filter((l) => l.kind !== "same").length;
  box.append(h("p", { class: "muted diff-summary" }, changed === 0 ? "与当前内容相同。" : `与当前内容相比有 ${changed} 行不同（绿色为这个版本有的，红色为当前才有的）。`));
  const pre = h("div", { class: "diff-lines" });
  for (const l of lines) pre.append(h("div", { class: `diff-line diff-${l.kind}` }, l.kind === "added" ? "+ " : l.kind === "removed" ? "− " : "  ", l.text || " "));
  box.append(pre);
  return box;
}

async function render(container: HTMLElement, ctx: PanelContext): Promise<void> {
  const doc = ctx.document();
  if (!doc) {
    container.append(h("p", { class: "muted panel-empty" }, "打开一篇笔记后，这里显示它的版本和草稿。"));
    return;
  }
  const list = h("div", { class: "versions", id: "versions-list" });
  const preview = h("div", { class: "version-preview", id: "version-preview" });
  const checkpoint = h("button", { class: "btn", id: "version-checkpoint", title: "把当前内容保存为一个版本" }, "保存为版本");
  container.append(h("div", { class: "panel-actions" }, checkpoint), list, preview);
  checkpoint.addEventListener("click", async () => {
    try {
      await ctx.flush();
      const d = ctx.document();
      if (!d) return;
      await api.checkpoint(d.recentId, d.stableId, d.baseHash, "manual");
      notify("已保存为版本");
      await load();
    } catch (error) {
      notify(failureText(error), "error", "无法保存版本");
    }
  });

  const select = (row: HTMLElement) => {
    list.querySelectorAll(".version.selected").forEach((x) => x.classList.remove("selected"));
    row.classList.add("selected");
  };
  const showText = (title: string, text: string, actions: HTMLElement[]) => {
    clear(preview);
    preview.append(h("div", { class: "version-head" }, h("strong", {}, title), ...actions), diffView(ctx.text(), text));
  };

  const load = async () => {
    clear(list);
    const d = ctx.document();
    if (!d) return;
    let failure: unknown = null;
    const [listed, draft] = await Promise.all([
      api.list(d).catch((e: unknown) => {
        failure = e;
        return null;
      }),
      api.readDraft(d).catch(() => null),
    ]);
    if (ctx.document()?.stableId !== d.stableId) return;
    if (draft && typeof draft.text === "string") {
      const text = draft.text;
      const row = h("button", { class: "version version-draft", "data-kind": "revision-draft" }, h("span", { class: "version-title" }, "修订草稿"), h("span", { class: "version-meta" }, "尚未写回笔记"));
      row.addEventListener("click", () => {
        select(row);
        showText("修订草稿", text, [h("button", { class: "btn btn-primary", id: "draft-apply", onclick: () => ctx.replaceText(text) }, "写回笔记")]);
      });
      list.append(row);
    }
    if (!listed) {
      list.append(h("p", { class: "muted" }, failureText(failure)));
      return;
    }
    const versions = [...listed.versions].sort((a, b) => b.createdMs - a.createdMs);
    if (listed.warning) list.append(h("p", { class: "muted" }, listed.warning));
    if (versions.length === 0) list.append(h("p", { class: "muted panel-empty" }, "还没有版本。保存重要的节点，之后可以对比或恢复。"));
    for (const v of versions) {
      const row = h("button", { class: `version${v.pinned ? " pinned" : ""}`, "data-version-id": v.versionId, "data-source": v.source },
        h("span", { class: "version-title" }, when(v.createdMs), v.pinned ? h("span", { class: "badge" }, "已固定") : null),
        h("span", { class: "version-meta" }, `${SOURCE_LABELS[v.source] ?? v.source} · ${v.byteSize} 字节`));
      row.addEventListener("click", async () => {
        select(row);
        let read;
        try {
          read = await api.read(d, v.versionId);
        } catch (error) {
          clear(preview);
          preview.append(h("p", { class: "muted" }, failureText(error)));
          return;
        }
        const pin = h("button", { class: "btn", id: "version-pin" }, v.pinned ? "取消固定" : "固定");
        pin.addEventListener("click", async () => {
          try {
            await api.pin(d, v.versionId, !v.pinned);
            await load();
          } catch (error) {
            notify(failureText(error), "error", "无法固定版本");
          }
        });
        const restore = h("button", { class: "btn btn-primary", id: "version-restore" }, "恢复这个版本");
        restore.addEventListener("click", async () => {
          try {
            await ctx.flush();
            const now = ctx.document();
            if (!now) return;
            const out = await api.restore(now, v.versionId);
            if (out.write.outcome !== "written") {
              notify("笔记在别处被修改过，没有恢复。请重新打开笔记后再试。", "error", "无法恢复版本");
              return;
            }
            await ctx.reload();
            notify("已恢复这个版本");
            await load();
          } catch (error) {
            notify(failureText(error), "error", "无法恢复版本");
          }
        });
        showText(when(v.createdMs), read.text, [pin, restore]);
      });
      list.append(row);
    }
  };
  await load();
}

export function installVersions(): void {
  registerPanel({ id: "versions", label: "版本", render });
}
