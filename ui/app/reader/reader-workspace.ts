// The 阅读器 workspace: the left column holds the reading queue and the
// recent files, the middle the document being read, the right its
// annotations (all pages, exported as a note), what to do with a
// selection, the file's properties and the agent.
import "./reader-workspace.css";
import { api } from "../api";
import { CommandError } from "../bridge";
import { commands } from "../commands";
import { clear, h, notify } from "../dom";
import { readerSentence } from "./reader-errors";
import { joinPath, parentPath } from "../paths";
import { codeOf, Reader, type ReaderSource } from "../reader";
import { fileCapabilities } from "../../reader/file-actions-model";
import { replies, withReply } from "./records-model";
import type { ReadingQueueEntry } from "../wire/reader";
import { mountLocalProperties } from "./records-view";
import { registerWorkspace } from "../shell/workspaces";
import { mountConversation, type ConversationView } from "../agent/conversation-view";
import type { SelectionTurnKind } from "../agent/selection-turns";
import { pdfTextOf } from "../../tasks/task-source";
import { askAgentAbout, offerSources, readerAnnotationSource, readerFileSource, type ContextSource } from "../agent/context-sources";
import { annotationList, exportMarkdown, exportName, MARK_LABELS } from "./annotation-list-model";
import type { ExportSource } from "../source-links";
import { readingLists, rowsOf, visit, type ListRow } from "./reading-list-model";
import type { ClipHistoryState } from "../wire/reader";
import { selectionOffsets } from "./pdf-view";
import { vaultNames } from "./vault-names";
import { setReaderOpening } from "../reader-opening";
import { addCapture } from "../quick-notes/quick-notes-view";
import { readerCaptureText } from "../quick-notes/capture-model";
import type { TextJump } from "../app-common";
import type { FileTree } from "../file-tree";
import type { Shell } from "../shell/workspaces";
import type { VaultSession } from "../vault-session";

const COLORS: [string, string][] = [
  ["#ffd54f", "黄色"],
  ["#a5d6a7", "绿色"],
  ["#90caf9", "蓝色"],
];

// Module-local: the one reader installReader made; other areas open documents in it through reader-opening.
let reader: Reader | null = null;

// The reader's toolbar slot, for entry points other modules bring to the
// open document (a task on it), with what is open there now.
export function readerToolbarSlot(): { slot: HTMLElement; opened: Reader["opened"]; onChange: Reader["onChange"] } | null {
  const r = reader;
  return r ? { slot: r.toolbarSlot, opened: () => r.opened(), onChange: (l) => r.onChange(l) } : null;
}

// A file opened from outside the vaults, as a file URL a note can link to;
// none when the core cannot check it now (the link then names it only).
async function localFileUrl(source: ReaderSource): Promise<string | undefined> {
  if (source.kind !== "local") return undefined;
  const s = source.selection;
  try {
    return (await fileCapabilities({ stableId: s.stableId, revisionHint: s.revisionHint, sessionId: s.sessionId })).fileUrl;
  } catch {
    return undefined;
  }
}

// The reader opens notes in the knowledge workspace and files captures and
// exported notes in the vault shown there.
export interface ReaderHost {
  readonly root: HTMLElement;
  readonly shell: Pick<Shell, "show">;
  readonly vaults: Pick<VaultSession, "current">;
  readonly tree: Pick<FileTree, "forgetFiles">;
  // A note the reader made: the tree shows it at once.
  reloadTree(): Promise<void>;
  openNote(stableId: string, relPath: string, jump?: TextJump): Promise<void>;
}

export function startReader(app: ReaderHost): Reader {
  const r = new Reader({
    showReader: () => app.shell.show("reader", false),
    vault: () => app.vaults.current?.recentId ?? null,
    openNote: async (relPath, stableId) => {
      app.shell.show("knowledge");
      await app.openNote(stableId, relPath);
    },
  });
  reader = r;
  setReaderOpening(r);
  const layout = h("div", { class: "reader-ws", id: "reader-workspace", "data-notes": "closed" });
  const left = mountLists(r);
  const right = mountNotes(app, r);
  layout.append(left.element, r.overlay, right.element);
  // The knowledge workspace keeps a way in.
  app.root.querySelector(".sidebar-footer")?.append(
    h("button", { id: "reader-open", class: "btn btn-ghost footer-btn", title: "在阅读器中打开一份资料", onclick: () => void r.pick() }, "打开文档"),
  );
  r.bar.append(h("button", { id: "reader-ask-agent", class: "btn btn-ghost", title: "把这份资料交给智能体作为上下文", onclick: () => {
    const source = readerSource(r);
    if (source) askAgentAbout(source);
  } }, "问智能体"));
  r.bar.append(h("button", { id: "reader-notes-toggle", class: "btn btn-ghost reader-narrow-only", title: "显示或收起批注栏", onclick: () => {
    layout.dataset.notes = layout.dataset.notes === "open" ? "closed" : "open";
  } }, "批注栏"));
  registerWorkspace("reader", (container) => {
    container.append(layout);
    return {
      shown: () => {
        r.shown();
        void left.refresh();
      },
    };
  });
  r.onChange((what) => {
    if (what === "document") {
      const source = readerSource(r);
      if (source) offerSources([source]);
    }
    if (what === "document" || what === "queue") void left.refresh();
    if (what === "document" || what === "annotations") void right.refresh(what === "document");
  });
  void r.start();
  void left.refresh();
  void right.refresh(true);
  return r;
}

// ---- the left column ----

function mountLists(r: Reader): { element: HTMLElement; refresh: () => Promise<void> } {
  const queue = h("ol", { id: "reader-queue", class: "reader-list", "aria-label": "阅读队列" });
  const recent = h("ol", { id: "reader-recent", class: "reader-list", "aria-label": "最近阅读" });
  const handler = h("div", { id: "reader-default-app", class: "reader-default-app muted" });
  const element = h(
    "aside",
    { class: "reader-side", "aria-label": "资料" },
    h("div", { class: "reader-side-head" }, h("strong", {}, "资料"),
      h("button", { id: "reader-open-file", class: "btn btn-primary", title: "选择电脑上的一份资料", onclick: () => void r.pick() }, "打开…")),
    h("h3", { class: "section-label" }, "阅读队列"),
    queue,
    h("h3", { class: "section-label" }, "最近阅读"),
    recent,
    handler,
  );
  let clips: ClipHistoryState[] = [];

  const rowElement = (row: ListRow, inQueue: boolean): HTMLElement => {
    const open = () => {
      if (row.source === "vault" && row.vault) void r.openVault(row.vault.recentId, row.stableId, row.vault.relPath);
      else void r.openById(row.stableId);
    };
    const unpin = async () => {
      if (row.source === "vault") {
        await commands.reader_clip_history_save({ command: visit(row.stableId, clips.find((c) => c.stableId === row.stableId), { pinned: false }, Date.now()) });
      } else {
        await commands.update_reader_history_state({ command: { stableId: row.stableId, pinned: false, inRecent: true, lastPage: row.lastPage, scrollOffset: 0, zoom: 100 } });
      }
    };
    const remove = async () => {
      if (row.source === "vault") await commands.reader_clip_recent_remove({ stableId: row.stableId });
      else await commands.remove_reader_recent({ stableId: row.stableId });
    };
    const act = (work: () => Promise<unknown>) => () =>
      void work()
        .catch((error: unknown) => notify(readerSentence(error), "error", "阅读记录没有更新"))
        .then(() => refresh());
    return h(
      "li",
      { class: `reader-list-row${row.missing ? " missing" : ""}`, "data-key": row.key, "data-stable-id": row.stableId },
      h("button", { class: "reader-list-open", title: row.vault?.relPath ?? row.title, onclick: open },
        h("span", { class: "reader-list-title" }, row.title),
        row.detail ? h("span", { class: "reader-list-detail muted" }, row.detail) : null),
      row.missing ? h("button", { class: "btn btn-ghost reader-list-action", title: "文件被移动后，选择它的新位置", onclick: () => void r.reconnect(row.stableId) }, "重新定位") : null,
      inQueue
        ? h("button", { class: "btn btn-ghost reader-list-action", title: "移出阅读队列", onclick: act(unpin) }, "移出")
        : h("button", { class: "btn btn-ghost reader-list-action", title: "从最近阅读中移除", onclick: act(remove) }, "移除"),
    );
  };

  async function refresh(): Promise<void> {
    let history: ReadingQueueEntry[] = [];
    try {
      [history, clips] = await Promise.all([commands.reader_history_list(), commands.reader_clip_history_list()]);
    } catch (error) {
      clear(queue);
      queue.append(h("li", { class: "muted" }, readerSentence(error)));
      return;
    }
    const lists = readingLists(rowsOf(history, clips, vaultNames()));
    clear(queue);
    clear(recent);
    for (const row of lists.queue) queue.append(rowElement(row, true));
    for (const row of lists.recent) recent.append(rowElement(row, false));
    if (!lists.queue.length) queue.append(h("li", { class: "muted reader-list-empty" }, "读不完的资料，点“加入阅读队列”放在这里。"));
    if (!lists.recent.length) recent.append(h("li", { class: "muted reader-list-empty" }, "打开过的资料会出现在这里。"));
    void showHandler();
  }

  // Whether PDFs open with Ostrel from the file manager.
  async function showHandler(): Promise<void> {
    try {
      const status = await commands.reader_default_handler_status({ typeKey: "pdf" });
      clear(handler);
      if (status.defaultStatus === "self") handler.append("PDF 文件默认用 Ostrel 打开。");
      else if (status.canSet)
        handler.append(h("button", { id: "reader-set-default", class: "btn btn-ghost", onclick: () =>
          void commands.reader_default_handler_set({ typeKey: "pdf" })
            .then(() => notify("已把 Ostrel 设为 PDF 的默认应用。"))
            .catch((error: unknown) => notify(readerSentence(error), "error", "默认应用没有更改"))
            .then(() => showHandler()) }, "设为 PDF 的默认应用"));
    } catch {
      clear(handler);
    }
  }

  return { element, refresh };
}

// The reader's open local file, with the session that has it open.
function localFile(r: Reader): { stableId: string; sessionId: string; title: string } | null {
  const open = r.current();
  return open ? { stableId: open.stableId, sessionId: open.sessionId, title: r.opened()?.title || "资料" } : null;
}

// A PDF's bytes are no text: the text the reader extracts goes with it,
// cut to what a publication holds.
const PUBLISHED_TEXT_BYTES = 1_048_576;
async function withPdfText(publication: Record<string, unknown>, sessionId: string): Promise<Record<string, unknown>> {
  // Without its text the publication is sent as it is.
  const text = await pdfTextOf(await commands.reader_pdf_bytes({ sessionId }).catch(() => null));
  if (!text) return publication;
  const bytes = new TextEncoder().encode(text);
  const whole = bytes.length <= PUBLISHED_TEXT_BYTES;
  const shown = whole ? text : new TextDecoder().decode(bytes.slice(0, PUBLISHED_TEXT_BYTES)).replace(/\uFFFD$/, "");
  return { ...publication, text: shown, complete: whole };
}

// The open document as agent context: a local file through the reader, a
// vault document as the vault's.
function readerSource(r: Reader): ContextSource | null {
  const opened = r.opened();
  if (!opened) return null;
  const file = localFile(r);
  if (file) {
    const source = readerFileSource(file);
    if (opened.source.kind === "local" && /\.pdf$/i.test(opened.source.selection.displayPath))
      source.prepare = () => withPdfText(source.publication, file.sessionId);
    return source;
  }
  if (opened.source.kind !== "vault") return null;
  const { recentId, stableId, title } = opened.source;
  return {
    key: `knowledge:${recentId}:${stableId}`, label: title, kind: "reader",
    publication: { surface: "knowledge", rootRef: recentId, objectRef: stableId, parentRef: null, kind: "document", paneRef: "pane-reader", title, text: "", complete: true, origin: "explicit" },
  };
}

// ---- the right column ----

interface PickedText {
  page: number;
  start?: number;
  end?: number;
  text: string;
}

function mountNotes(app: Pick<ReaderHost, "vaults" | "tree" | "reloadTree">, r: Reader): { element: HTMLElement; refresh: (withProperties: boolean) => Promise<void> } {
  const list = h("ol", { id: "reader-annotations", class: "reader-annotations", "aria-label": "批注" });
  const count = h("span", { class: "muted", id: "reader-annotation-count" });
  const quote = h("blockquote", { class: "reader-selection-quote" });
  const noteInput = h("textarea", { id: "reader-note-input", rows: 2, placeholder: "写下你的批注", "aria-label": "批注内容" }) as HTMLTextAreaElement;
  let picked: PickedText | null = null;
  const selection = h(
    "section",
    { id: "reader-selection", class: "reader-selection", hidden: true, "aria-label": "选中的文字" },
    h("h3", { class: "section-label" }, "选中的文字"),
    quote,
    h("div", { class: "reader-selection-actions" },
      ...COLORS.map(([color, name]) =>
        h("button", { class: "reader-swatch", "data-color": color, title: `${name}高亮`, style: `--swatch:${color}`, onclick: () => void mark("highlight", color) }, "")),
      h("button", { class: "btn btn-ghost", "data-mark": "underline", title: "下划线", onclick: () => void mark("underline", "#1e88e5") }, "下划线")),
    noteInput,
    h("div", { class: "reader-selection-actions" },
      h("button", { id: "reader-add-note", class: "btn", onclick: () => void mark("annotation", "#10b981") }, "添加批注"),
      h("button", { id: "reader-send-agent", class: "btn btn-ghost", title: "把选中的文字交给右下方的智能体", onclick: () => sendToAgent() }, "发送到智能体"),
      h("button", { id: "reader-translate", class: "btn btn-ghost", title: "让智能体翻译选中的文字", onclick: () => void selectionTurn("translate") }, "翻译"),
      h("button", { id: "reader-explain", class: "btn btn-ghost", title: "让智能体解释选中的文字", onclick: () => void selectionTurn("explain") }, "解释"),
      h("button", { id: "reader-send-capture", class: "btn btn-ghost", title: "把选中的文字连同出处记到随手记", onclick: () => void sendToCapture() }, "记到随手记")),
  );
  const properties = mountLocalProperties(() => r.current());
  const agentHost = h("div", { class: "reader-agent-host" });
  const agentBox = h("details", { id: "reader-agent", class: "reader-agent" }, h("summary", {}, "智能体"), agentHost);
  let agentInput: HTMLTextAreaElement | null = null;
  let agentView: ConversationView | null = null;
  const mountAgent = (): ConversationView => {
    if (!agentView) {
      agentView = mountConversation(agentHost);
      agentInput = agentView.element.querySelector<HTMLTextAreaElement>(".agent-input");
    }
    return agentView;
  };
  agentBox.addEventListener("toggle", () => {
    if (agentBox.open) mountAgent();
  });
  const element = h(
    "aside",
    { class: "reader-notes", "aria-label": "批注和智能体" },
    selection,
    h("div", { class: "reader-notes-head" }, h("strong", {}, "批注"), count,
      h("button", { id: "reader-export", class: "btn btn-ghost", title: "把摘录和批注整理成知识库中的一篇笔记", onclick: () => void exportNotes() }, "导出批注到笔记")),
    list,
    h("details", { class: "reader-properties" }, h("summary", {}, "属性"), properties.element),
    agentBox,
  );

  // The reader's selection, kept when the pointer leaves the page for a button here.
  document.addEventListener("selectionchange", () => {
    const s = window.getSelection();
    if (!s || s.isCollapsed || s.rangeCount === 0) return;
    const range = s.getRangeAt(0);
    if (!r.pages.contains(range.commonAncestorContainer)) return;
    const text = s.toString().trim();
    if (!text) return;
    const opened = r.opened();
    const drawn = r.drawnPage();
    const at = drawn && opened?.source && r.overlay.dataset.kind === "pdf" ? selectionOffsets(drawn, range) : null;
    picked = { page: opened?.page ?? 1, ...(at ?? {}), text };
    quote.textContent = text.length > 280 ? text.slice(0, 280) + "…" : text;
    selection.hidden = false;
  });

  async function mark(kind: string, color: string): Promise<void> {
    if (!picked) return;
    const body = noteInput.value.trim();
    if (kind === "annotation" && !body) {
      notify("先写下批注内容，再点“添加批注”。", "info");
      noteInput.focus();
      return;
    }
    if (await r.annotate(picked, kind, body, color)) {
      noteInput.value = "";
      picked = null;
      selection.hidden = true;
      window.getSelection()?.removeAllRanges();
    }
  }

  function sendToAgent(): void {
    const opened = r.opened();
    if (!picked || !opened) return;
    agentBox.open = true;
    // The toggle event comes after this turn: mount now.
    mountAgent();
    const quoted = picked.text.split(/\r?\n/).map((l) => `> ${l}`).join("\n");
    const where = opened.pageCount > 1 ? `第 ${picked.page} 页` : "";
    if (agentInput) {
      agentInput.value = `${quoted}\n\n——摘自《${opened.title}》${where}\n\n`;
      agentInput.dispatchEvent(new Event("input", { bubbles: true }));
      agentInput.focus();
      agentInput.setSelectionRange(agentInput.value.length, agentInput.value.length);
    }
    agentBox.scrollIntoView({ block: "nearest" });
  }

  // The answer streams into the agent box, beside its conversation.
  async function selectionTurn(kind: SelectionTurnKind): Promise<void> {
    const opened = r.opened();
    if (!picked || !opened) return;
    agentBox.open = true;
    const view = mountAgent();
    agentBox.scrollIntoView({ block: "nearest" });
    const source = opened.source;
    const where = opened.pageCount > 1 ? ` · 第 ${picked.page} 页` : "";
    await view.selectionTurn(kind, {
      text: picked.text, label: `${opened.title}${where}`,
      sourceRef: source.kind === "vault" ? source.stableId : source.selection.stableId,
      sourceVersion: source.kind === "vault" ? source.revisionHint || `page-${picked.page}` : `page-${picked.page}`,
    });
  }

  async function sendToCapture(): Promise<void> {
    const opened = r.opened();
    if (!picked || !opened) return;
    const source = opened.source;
    // A vault's file goes into that vault's 随手记; any other into the open vault's.
    const recentId = source.kind === "vault" ? source.recentId : app.vaults.current?.recentId;
    if (!recentId) {
      notify("随手记保存在知识库中。请先打开一个知识库，再记到随手记。", "error", "没有记到随手记");
      return;
    }
    const from: ExportSource = { title: opened.title, target: source.kind === "vault" ? source.relPath : source.selection.displayPath, inVault: source.kind === "vault", fileUrl: await localFileUrl(source) };
    try {
      const relPath = await addCapture(recentId, readerCaptureText(picked.text, from, picked.page, opened.pageCount));
      if (app.vaults.current?.recentId === recentId) app.tree.forgetFiles();
      selection.dataset.captured = relPath;
      notify("已记到随手记，出处一起保存了。", "info");
    } catch (error) {
      notify(readerSentence(error), "error", "没有记到随手记");
    }
  }

  async function exportNotes(): Promise<void> {
    const opened = r.opened();
    if (!opened) {
      notify("先在阅读器中打开一份资料，再导出它的批注。", "info");
      return;
    }
    const source = opened.source;
    const recentId = source.kind === "vault" ? source.recentId : app.vaults.current?.recentId;
    if (!recentId) {
      notify("导出的笔记要放进知识库。请先打开一个知识库，再导出批注。", "error", "无法导出批注");
      return;
    }
    const exportSource: ExportSource =
      source.kind === "vault" && source.recentId === recentId
        ? { title: opened.title, target: source.relPath, inVault: true }
        : { title: opened.title, target: source.kind === "local" ? source.selection.displayPath : source.relPath, inVault: false, fileUrl: await localFileUrl(source) };
    const folder = source.kind === "vault" ? parentPath(source.relPath) : "";
    const text = exportMarkdown(exportSource, annotationList(r.annotationRecords()), new Date());
    for (let attempt = 1; attempt <= 50; attempt++) {
      const relPath = joinPath(folder, exportName(opened.title, attempt));
      try {
        const created = await api.create(recentId, relPath, text);
        if (app.vaults.current?.recentId === recentId) {
          app.tree.forgetFiles();
          void app.reloadTree();
        }
        notify(`批注已导出到“${created.relPath}”。`, "info", "已导出", {
          label: "打开笔记",
          run: () => void r.hostOpenNote(created.relPath, created.objectRef.stableId),
        });
        list.dataset.exported = created.relPath;
        return;
      } catch (error) {
        if ((error instanceof CommandError && error.failure.code === "target-exists") || /already exists/i.test(codeOf(error))) continue;
        notify(readerSentence(error), "error", "无法导出批注");
        return;
      }
    }
    notify("同名的导出笔记太多了。请先整理一下旧的导出笔记，再试一次。", "error", "无法导出批注");
  }

  async function refresh(withProperties: boolean): Promise<void> {
    const opened = r.opened();
    clear(list);
    if (withProperties) {
      // Another document: a selection of the last one goes with it.
      picked = null;
      selection.hidden = true;
    }
    if (!opened) {
      count.textContent = "";
      selection.hidden = true;
      list.append(h("li", { class: "muted" }, "打开一份资料后，它的全部批注会列在这里。"));
      if (withProperties) await properties.refresh();
      return;
    }
    const items = annotationList(r.annotationRecords());
    count.textContent = `${items.length} 条`;
    if (!items.length) list.append(h("li", { class: "muted reader-list-empty" }, "选中文字后可以高亮或添加批注。"));
    for (const { record, page } of items) {
      const answer = h("input", { type: "text", placeholder: "回复", "aria-label": "回复" }) as HTMLInputElement;
      list.append(h(
        "li",
        { class: `reader-annotation mark-${record.mark}`, "data-annotation-id": record.annotationId, "data-page": page },
        h("button", { class: "reader-annotation-jump", title: `跳到第 ${page} 页`, onclick: () => void r.go(page) },
          h("span", { class: "reader-annotation-page" }, `第 ${page} 页 · ${MARK_LABELS[record.mark] ?? record.mark}`),
          record.selectedText ? h("span", { class: "reader-annotation-quote" }, record.selectedText) : null),
        record.body ? h("p", { class: "reader-annotation-body" }, record.body) : null,
        ...replies(record).map((reply) => h("p", { class: "reader-reply" }, `${reply.author}：${reply.body}`)),
        h("div", { class: "reader-annotation-actions" }, answer,
          h("button", { class: "btn btn-ghost", onclick: () => answer.value.trim() && void r.saveThread(withReply(record, answer.value.trim(), new Date(), () => crypto.randomUUID())) }, "回复"),
          h("button", { class: "btn btn-ghost", title: "删除这条批注", onclick: () => void r.deleteThread(record) }, "删除"),
          localFile(r) ? h("button", { class: "btn btn-ghost reader-annotation-ask", title: "把这条批注交给智能体作为上下文", onclick: () => {
            const file = localFile(r);
            if (file) askAgentAbout(readerAnnotationSource(file, { annotationId: record.annotationId, revision: String(record.revision), excerpt: record.selectedText, note: record.body }));
          } }, "问智能体") : null),
      ));
    }
    if (withProperties) await properties.refresh();
  }

  return { element, refresh };
}
