// Versions and drafts of the open note: the kept versions (newest first,
// pinned ones marked) and a revision draft not yet written back; each
// previewed as a diff against the current text, with restore (a draft is
// settled once written back), pin and a checkpoint of the text as it is now.
import { commands } from "../commands";
import { api as notes } from "../api";
import { failureText } from "../app-common";
import { clear, h, notify } from "../dom";
import { registerPanel, type PanelContext, type PanelDocument } from "../shell/workspaces";
import { lineDiff } from "./diff";
import type { RevisionDraftReceipt, RevisionDraftState } from "../wire/notes";

// A restore records two versions: the text it replaced ("auto") and the text it
// wrote back ("restore").
export const SOURCE_LABELS: Record<string, string> = { baseline: "初始", auto: "恢复前", manual: "手动保存", external: "外部修改", restore: "恢复后" };

export const api = {
  list: (d: PanelDocument) => commands.knowledge_vault_list_versions({ recentId: d.recentId, stableId: d.stableId }),
  read: (d: PanelDocument, versionId: string) => commands.knowledge_vault_read_version({ recentId: d.recentId, stableId: d.stableId, versionId }),
  pin: (d: PanelDocument, versionId: string, pinned: boolean) => commands.knowledge_vault_pin_version({ recentId: d.recentId, stableId: d.stableId, versionId, pinned }),
  checkpoint: (recentId: string, stableId: string, expectedHash: string, source: "manual" | "external") =>
    commands.knowledge_vault_checkpoint_version({ recentId, stableId, expectedHash, source }),
  restore: (d: PanelDocument, versionId: string) =>
    commands.knowledge_vault_restore_version({ recentId: d.recentId, stableId: d.stableId, versionId, beforeHash: d.baseHash }),
  readDraft: (d: PanelDocument) => commands.knowledge_vault_read_revision_draft({ recentId: d.recentId, stableId: d.stableId }),
  writeDraft: (d: PanelDocument, snapshot: RevisionDraftState, expectedToken: string | null) =>
    commands.knowledge_vault_write_revision_draft({ recentId: d.recentId, stableId: d.stableId, snapshot, ...(expectedToken === null ? {} : { expectedToken }) }),
};

// The draft still waiting to be written back, and whether the note changed
// after it was taken; none when the note already holds its text.
export function pendingDraft(receipt: RevisionDraftReceipt | null, text: string, hash: string): { text: string; stale: boolean } | null {
  if (!receipt || typeof receipt.state?.draft !== "string") return null;
  if (receipt.state.draft === text) return null;
  return { text: receipt.state.draft, stale: receipt.state.baseHash !== hash };
}

// The original a task's copy was made from, when the copy carries the
// task's change as its review draft and still holds that change.
export function taskDraftOriginal(receipt: RevisionDraftReceipt | null, text: string): string | null {
  const state = receipt?.state;
  if (!state || typeof state.reviewedBaseline !== "string" || state.draft !== text) return null;
  if (!Array.isArray(state.revisionAnchors) || state.revisionAnchors.length === 0) return null;
  return state.reviewedBaseline === text ? null : state.reviewedBaseline;
}

// What a draft becomes once the note holds its text: nothing left to write back.
export function settledDraft(state: RevisionDraftState, text: string, hash: string): RevisionDraftState {
  return { version: state.version, mode: state.mode, baseline: text, draft: text, baseHash: hash };
}

function when(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getMonth() + 1}月${d.getDate()}日 ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// How a diff names its two texts: `what` is the compared one (a version,
// the draft), `against` the text it is compared with.
export interface DiffNames {
  id: string;
  what: string;
  whole: string; // `what` where the whole text is shown instead
  against: string;
}

const VERSION_NAMES: DiffNames = { id: "version-diff", what: "这个版本", whole: "版本", against: "当前" };

export function diffView(before: string, after: string, names: Partial<DiffNames> = {}): HTMLElement {
  const n = { ...VERSION_NAMES, ...names };
  const lines = lineDiff(before, after);
  const box = h("div", { class: "diff", id: n.id });
  if (!lines) {
    box.append(h("p", { class: "muted" }, `两段文字差别太大，这里直接显示${n.whole}的内容。`), h("pre", {}, after));
    return box;
  }
  const changed = lines.filter((l) => l.kind !== "same").length;
  box.append(h("p", { class: "muted diff-summary" }, changed === 0 ? `与${n.against}内容相同。` : `与${n.against}内容相比有 ${changed} 行不同（绿色为${n.what}有的，红色为${n.against}才有的）。`));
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
  const start = h("button", { class: "btn", id: "draft-start", title: "改动先存进修订草稿，满意后再写回笔记" }, "以草稿修改");
  start.addEventListener("click", () => void ctx.startRevision?.());
  container.append(h("div", { class: "panel-actions" }, start, checkpoint), list, preview);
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
  const showText = (title: string, text: string, actions: HTMLElement[], names?: Partial<DiffNames>) => {
    clear(preview);
    preview.append(h("div", { class: "version-head" }, h("strong", {}, title), ...actions), diffView(ctx.text(), text, names));
  };

  const load = async () => {
    clear(list);
    start.hidden = !ctx.startRevision || !!ctx.revising?.();
    const d = ctx.document();
    if (!d) return;
    let failure: unknown = null;
    const [listed, draft] = await Promise.all([
      api.list(d).catch((e: unknown) => {
        failure = e;
        return null;
      }),
      // A draft that cannot be read is shown as none; the editor's text is untouched and the list's failure is said.
      api.readDraft(d).catch(() => null),
    ]);
    if (ctx.document()?.stableId !== d.stableId) return;
    const pending = pendingDraft(draft, ctx.text(), d.baseHash);
    if (draft && pending) {
      const row = h("button", { class: "version version-draft", "data-kind": "revision-draft" }, h("span", { class: "version-title" }, "修订草稿"),
        h("span", { class: "version-meta" }, pending.stale ? "尚未写回笔记 · 笔记在草稿之后改过" : "尚未写回笔记"));
      const apply = h("button", { class: "btn btn-primary", id: "draft-apply", title: "用草稿的内容替换笔记" }, "写回笔记");
      apply.addEventListener("click", async () => {
        try {
          // A draft still being edited is stored first; what is written back is the draft as stored.
          let receipt = draft;
          if (ctx.revising?.()) {
            await ctx.flush();
            receipt = (await api.readDraft(d)) ?? draft;
          }
          const pending = { text: receipt.state.draft };
          ctx.replaceText(pending.text);
          await ctx.flush();
          // The draft is settled over the bytes the note now holds, once they are its text.
          const written = await notes.read(d.recentId, d.stableId);
          if (written.text !== pending.text) {
            notify("笔记还没有保存草稿的内容。请保存后再写回。", "error", "无法写回修订草稿");
            return;
          }
          await api.writeDraft(d, settledDraft(receipt.state, pending.text, written.hash), receipt.token);
          notify("已把修订草稿写回笔记");
          clear(preview);
          await load();
        } catch (error) {
          notify(failureText(error), "error", "无法写回修订草稿");
        }
      });
      row.addEventListener("click", () => {
        select(row);
        showText("修订草稿", pending.text, [apply], { what: "草稿", whole: "草稿" });
      });
      list.append(row);
    }
    const original = pending ? null : taskDraftOriginal(draft, ctx.text());
    if (original !== null) {
      const row = h("button", { class: "version version-draft", "data-kind": "task-draft" }, h("span", { class: "version-title" }, "任务修改草稿"),
        h("span", { class: "version-meta" }, "文档任务所做的修改，可与原文对照"));
      row.addEventListener("click", () => {
        select(row);
        showText("任务修改草稿", original, [], { what: "原文", whole: "原文" });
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
        // The version's exact bytes, saved as a file of its own.
        const save = h("button", { class: "btn", id: "version-export", title: "把这个版本另存为文件" }, "导出…");
        save.addEventListener("click", async () => {
          try {
            const raw = await commands.knowledge_vault_read_version_bytes({ recentId: d.recentId, stableId: d.stableId, versionId: v.versionId });
            const name = `${(d.relPath.split("/").pop() ?? "笔记").replace(/\.md$/i, "")}（${when(v.createdMs).replace(/[/:]/g, "-")}）.md`;
            const saved = await commands.editor_export_document({ format: "markdown", name, bytes: raw.bytes });
            if (saved) notify(`已导出“${name}”`);
          } catch (error) {
            notify(failureText(error), "error", "无法导出版本");
          }
        });
        showText(when(v.createdMs), read.text, [pin, save, restore]);
      });
      list.append(row);
    }
  };
  await load();
}

export function installVersions(): void {
  registerPanel({ id: "versions", label: "版本", render });
}
