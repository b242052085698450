// The document reader: opens files through the native open flow (dialog,
// files handed over by the system, drops on the window, the reading
// history) and vault documents from the tree, shows them with the viewer
// their kind needs, keeps the reading position, and reads and writes the
// document's annotations. The reader workspace (./reader/) lays it out.
import "./reader.css";
import { CommandError, on } from "./bridge";
import { commands } from "./commands";
import { clear, h, notify } from "./dom";
import { sentenceForCode } from "./errors";
import { followNativeDrag, routeNativeDrop, type NativeDrag, type NativeDrop } from "./native-drop";
import { readerCodeSentence, readerSentence } from "./reader/reader-errors";
import { showZip } from "./archive-view";
import { mountFileActions, offerDefaultHandler } from "../reader/file-actions";
import { mountReaderTasks } from "../tasks/task-entry";
import type { AnnotationDeleteCommand, AnnotationRecord, AnnotationSaveCommand, ReadingQueueEntry } from "./wire/reader";
import { afterFailure, NOT_READY_SENTENCE, waitsForActivation } from "./reader/activation-model";
import { viewerKind, type ViewerKind } from "./document-kinds";
import { findHits, hitLabel, itemsOfHit, stepHit, type FindHit, type PageText } from "./reader/find-model";
import { showDocx, showHtml, showImage, showMedia, showText, showWorkbook } from "./reader/flat-views";
import { PdfView, type DrawnPage } from "./reader/pdf-view";
import { historyEntryFor, visit } from "./reader/reading-list-model";
import type { ClipHistoryState } from "./wire/reader";
import { rememberVaultName } from "./reader/vault-names";
import type { ReaderPdfSelection } from "./wire/reader";

// A file opened through the reader's own open flow, or a document of a vault.
export type ReaderSource =
  | { kind: "local"; selection: ReaderPdfSelection }
  | { kind: "vault"; recentId: string; stableId: string; relPath: string; title: string; revisionHint: string };

// What changed: another document (or none), the page, the annotations, or
// the document's place in the reading queue.
export type ReaderChange = "document" | "page" | "annotations" | "queue";

export interface OpenDocument {
  stableId: string;
  sessionId: string;
  page: number;
}

// What the reader asks of the window around it.
export interface ReaderHost {
  // Brings the reader workspace to the front.
  showReader(): void;
  // The open vault, where exported notes go.
  vault(): string | null;
  // Shows a note of the open vault in the note editor.
  openNote(relPath: string, stableId: string): Promise<void>;
}

const READER_APP = "ostrel.reader";

// "sha256:" and hex, as the native side names contents.
async function digestOf(bytes: ArrayBuffer): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return "sha256:" + Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function codeOf(error: unknown): string {
  return error instanceof CommandError ? error.failure.message : String(error);
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

const ids = () => crypto.randomUUID();

export class Reader {
  readonly overlay: HTMLElement;
  readonly pages: HTMLElement;
  readonly title: HTMLElement;
  readonly pageLabel: HTMLElement;
  readonly bar: HTMLElement;
  // Where other modules put their entry points into the open document.
  readonly toolbarSlot: HTMLElement;
  private readonly banner: HTMLElement;
  private readonly empty: HTMLElement;
  private readonly findBar: HTMLElement;
  private readonly findInput: HTMLInputElement;
  private readonly findCount: HTMLElement;
  private readonly outlinePane: HTMLElement;
  private readonly pinButton: HTMLButtonElement;
  private readonly pdf: PdfView;
  private source: ReaderSource | null = null;
  private kind: ViewerKind | null = null;
  private drawn: DrawnPage | null = null;
  private page = 1;
  private zoom = 100;
  private pageCount = 1;
  private local: ReadingQueueEntry | null = null;
  private clip: ClipHistoryState | undefined;
  private leaseId: string | null = null;
  private flatText: PageText[] = [];
  private hits: FindHit[] = [];
  private hit = -1;
  private annotations: AnnotationRecord[] = [];
  private draining = false;
  // The column's width when the page was last drawn.
  private drawnWidth = 0;
  private readonly listeners: ((what: ReaderChange) => void)[] = [];

  constructor(private readonly host: ReaderHost) {
    this.title = h("span", { id: "reader-title", class: "reader-title" });
    this.pageLabel = h("span", { id: "reader-page", class: "reader-page" });
    this.pages = h("div", { id: "reader-pages", class: "reader-pages" });
    this.toolbarSlot = h("span", { class: "reader-toolbar-slot", "data-slot": "document-actions" });
    this.pinButton = h("button", { id: "reader-pin", class: "btn btn-ghost", title: "加入阅读队列，稍后接着读", onclick: () => void this.togglePin() }, "加入阅读队列") as HTMLButtonElement;
    this.findInput = h("input", { id: "reader-find-input", class: "reader-find-input", type: "search", placeholder: "在资料中查找", "aria-label": "在资料中查找" }) as HTMLInputElement;
    this.findCount = h("span", { id: "reader-find-count", class: "reader-find-count muted", role: "status" });
    this.findBar = h(
      "div",
      { id: "reader-find", class: "reader-find", hidden: true },
      this.findInput,
      this.findCount,
      h("button", { id: "reader-find-prev", class: "btn btn-ghost", title: "上一个 (Shift+Enter)", onclick: () => void this.step(false) }, "上一个"),
      h("button", { id: "reader-find-next", class: "btn btn-ghost", title: "下一个 (Enter)", onclick: () => void this.step(true) }, "下一个"),
      h("button", { id: "reader-find-highlight", class: "btn btn-ghost", title: "把当前找到的文字高亮", onclick: () => void this.highlightHit() }, "高亮"),
      h("button", { class: "btn btn-ghost", title: "关闭查找 (Esc)", onclick: () => this.closeFind() }, "关闭"),
    );
    this.outlinePane = h("nav", { id: "reader-outline", class: "reader-outline", hidden: true, "aria-label": "目录" });
    this.banner = h("div", { id: "reader-banner", class: "reader-banner", hidden: true, role: "alert" });
    this.empty = h(
      "div",
      { id: "reader-empty", class: "reader-empty" },
      h("p", {}, "在这里阅读 PDF、Word、表格和网页。"),
      h("p", { class: "muted" }, "点左栏的“打开…”选择一份资料，把文件拖进窗口，或在知识库的文件树中点击 PDF。"),
    );
    this.bar = h(
      "header",
      { class: "reader-bar" },
      this.title,
      h("span", { class: "reader-nav" },
        h("button", { id: "reader-prev", class: "btn btn-ghost", title: "上一页 (PageUp)", onclick: () => void this.go(this.page - 1) }, "‹"),
        this.pageLabel,
        h("button", { id: "reader-next", class: "btn btn-ghost", title: "下一页 (PageDown)", onclick: () => void this.go(this.page + 1) }, "›")),
      h("button", { id: "reader-zoom-out", class: "btn btn-ghost", title: "缩小", onclick: () => void this.setZoom(this.zoom - 25) }, "−"),
      h("button", { id: "reader-zoom-in", class: "btn btn-ghost", title: "放大", onclick: () => void this.setZoom(this.zoom + 25) }, "+"),
      h("button", { id: "reader-find-open", class: "btn btn-ghost", title: "在资料中查找 (Ctrl+F)", onclick: () => this.openFind() }, "查找"),
      h("button", { id: "reader-outline-toggle", class: "btn btn-ghost", title: "目录", onclick: () => void this.toggleOutline() }, "目录"),
      this.pinButton,
      this.toolbarSlot,
      h("details", { class: "reader-file-menu" }, h("summary", { class: "btn btn-ghost", title: "文件操作" }, "文件"), h("span", { class: "reader-file-slot" })),
      h("button", { id: "reader-close", class: "btn btn-ghost", title: "关闭这份资料", onclick: () => void this.close() }, "关闭"),
    );
    this.overlay = h(
      "section",
      { id: "reader", class: "reader", "aria-label": "阅读器", "data-open": "false" },
      this.bar,
      this.findBar,
      this.banner,
      h("div", { class: "reader-body" }, this.outlinePane, this.pages, this.empty),
    );
    this.pdf = new PdfView(this.pages);
    this.findInput.addEventListener("input", () => void this.find());
    this.findInput.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        void this.step(!e.shiftKey);
      } else if (e.key === "Escape") this.closeFind();
    });
    document.addEventListener("keydown", (e) => {
      if (!this.overlay.isConnected || this.overlay.closest("[hidden]") || !this.source) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") {
        e.preventDefault();
        this.openFind();
        return;
      }
      if (e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement) return;
      if (e.key === "PageDown" || e.key === "ArrowRight") void this.go(this.page + 1);
      if (e.key === "PageUp" || e.key === "ArrowLeft") void this.go(this.page - 1);
    });
    // A column that became much narrower or wider draws the page again to fit.
    let resizeTimer: ReturnType<typeof setTimeout> | null = null;
    new ResizeObserver(() => {
      const width = this.pages.clientWidth;
      if (this.kind !== "pdf" || !width || Math.abs(width - this.drawnWidth) < 40) return;
      if (resizeTimer) clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        void this.go(this.page);
      }, 150);
    }).observe(this.pages);
    // Back in the window: the file may have changed meanwhile.
    window.addEventListener("focus", () => void this.checkStatus());
    this.showEmpty();
  }

  // The workspace is shown again: the open PDF's page is drawn anew, since a
  // canvas kept while the workspace was hidden can come back blank.
  shown(): void {
    if (this.kind === "pdf" && this.source && this.drawn && !this.pdf.busy) void this.go(this.page);
  }

  onChange(listener: (what: ReaderChange) => void): void {
    this.listeners.push(listener);
  }

  private changed(what: ReaderChange): void {
    for (const l of this.listeners) l(what);
  }

  current(): OpenDocument | null {
    const s = this.source;
    return s?.kind === "local" ? { stableId: s.selection.stableId, sessionId: s.selection.sessionId, page: this.page } : null;
  }

  opened(): { source: ReaderSource; page: number; pageCount: number; title: string } | null {
    return this.source ? { source: this.source, page: this.page, pageCount: this.pageCount, title: this.title.textContent ?? "" } : null;
  }

  drawnPage(): DrawnPage | null {
    return this.drawn;
  }

  hostOpenNote(relPath: string, stableId: string): Promise<void> {
    return this.host.openNote(relPath, stableId);
  }

  annotationRecords(): AnnotationRecord[] {
    return this.annotations;
  }

  // ---- activation and opening ----

  // The launcher's files wait as open intents; dropped files come from the
  // window with their paths, which the page itself never sees, and open
  // here unless they landed on a part of the page that takes files.
  async start(): Promise<void> {
    on("reader-open-intent", () => void this.drain());
    on<NativeDrag>("native-file-drag", (payload) => followNativeDrag(payload));
    on<NativeDrop>("reader-native-drop", (payload) => routeNativeDrop(payload, (paths) => void this.acceptDrop(paths)));
    // The extension runtime may still be starting; it says when it is ready.
    on("vesko-host-ready", () => void this.activate().then(() => this.drain()));
    await this.activate();
    await this.drain();
  }

  // The official reader application must be active before anything opens.
  private async activate(): Promise<void> {
    await commands.vesko_rpc_v1({
      method: "action",
      input: { action: { type: "enable", extensionId: READER_APP, idempotencyKey: crypto.randomUUID() } },
    }).catch(() => {}); // Not active yet: the work it refuses asks again (see below).
  }

  // Work that the reader refuses while it is not active yet: activation
  // asked for again and the work retried a few times before giving up.
  private async whenActive<T>(work: () => Promise<T>): Promise<T> {
    for (let attempt = 0; ; attempt++) {
      try {
        const result = await work();
        this.hideBanner("activation");
        return result;
      } catch (error) {
        const plan = afterFailure(codeOf(error), attempt);
        if (!plan) throw error;
        this.say("activation", "阅读器正在启动，马上自动重试…");
        await this.activate();
        await pause(plan.pauseMs);
      }
    }
  }

  // A failure to open as a sentence: the reader that never came up gets
  // the sentence with a retry in place of its code.
  private openFailed(error: unknown, title: string, retry: () => void): void {
    if (waitsForActivation(codeOf(error))) {
      this.say("activation", NOT_READY_SENTENCE, { label: "重试", run: retry });
      notify(NOT_READY_SENTENCE, "error", title, { label: "重试", run: retry });
      return;
    }
    notify(readerSentence(error), "error", title);
  }

  async pick(): Promise<void> {
    this.host.showReader();
    try {
      const selection = await this.whenActive(() => commands.select_reader_pdf());
      if (selection) await this.show({ kind: "local", selection });
    } catch (error) {
      this.openFailed(error, "无法打开文档", () => void this.pick());
    }
  }

  async openById(stableId: string): Promise<boolean> {
    this.host.showReader();
    try {
      const selection = await this.whenActive(() => commands.open_reader_pdf_by_id({ stableId }));
      await this.show({ kind: "local", selection });
      return true;
    } catch (error) {
      if (waitsForActivation(codeOf(error))) this.openFailed(error, "无法打开文档", () => void this.openById(stableId));
      else this.offerReconnect(stableId, error);
      return false;
    }
  }

  // A file of the history that is not where it was: its new place chosen
  // in the relocate dialog.
  private offerReconnect(stableId: string, error: unknown): void {
    // A missing file's sentence already names the way out.
    const why = readerSentence(error);
    const next = why.includes("重新定位") ? "" : " 如果它被移动了，可以重新定位。";
    this.say("missing", `这份资料打不开：${why}${next}`, { label: "重新定位…", run: () => void this.reconnect(stableId) });
  }

  async reconnect(stableId: string): Promise<void> {
    try {
      const selection = await this.whenActive(() => commands.reconnect_reader_pdf({ stableId }));
      if (!selection) return;
      this.hideBanner("missing");
      await this.show({ kind: "local", selection });
    } catch (error) {
      const code = codeOf(error);
      if (code === "reader_identity_conflict") notify("选中的文件和原来的资料内容不同，没有重新连接。请选择原来的那个文件。", "error", "无法重新定位");
      else this.openFailed(error, "无法重新定位", () => void this.reconnect(stableId));
    }
  }

  async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    try {
      const results = await this.whenActive(() => commands.drain_reader_open_intents());
      for (const result of results) {
        if (result.status === "success" && result.selection) await this.show({ kind: "local", selection: result.selection });
        else notify(`${result.displayName}：${(readerCodeSentence(result.errorCode ?? "") ?? sentenceForCode(result.errorCode ?? "")) ?? "无法打开。请确认文件仍在原处后再试。"}`, "error", "无法打开文档");
      }
    } catch (error) {
      // Files waiting to be opened are worth a word; an idle start is not.
      const waiting = await commands.reader_open_intent_count().catch(() => 0);
      if (waiting > 0 || !waitsForActivation(codeOf(error))) this.openFailed(error, "无法打开文档", () => void this.drain());
    } finally {
      this.draining = false;
    }
  }

  // A file of the computer a note links to, at the page the link names.
  // Only a file the reader has opened before is opened by a link, through
  // its identity, so the core checks it is still the same file.
  async openPath(path: string, page: number | null): Promise<void> {
    const name = path.split("/").pop() ?? path;
    const history = await commands.reader_history_list().catch(() => [] as ReadingQueueEntry[]);
    const known = historyEntryFor(history, path);
    if (!known) {
      notify(`阅读器还没有打开过“${name}”。请先用“打开文档”选择它一次，之后这个链接就能打开它。`, "error", `无法打开“${name}”`);
      return;
    }
    if (!(await this.openById(known.stableId))) return;
    if (page !== null && this.source?.kind === "local") await this.go(Math.min(page, this.pageCount));
  }

  // A file of a vault a note links to, at the page the link names; whether
  // the vault holds it.
  async openVaultLink(recentId: string, relPath: string, page: number | null): Promise<boolean> {
    try {
      await this.openVaultPath(recentId, relPath);
    } catch {
      return false;
    }
    if (page !== null && this.source?.kind === "vault") await this.go(Math.min(page, this.pageCount));
    return true;
  }

  async acceptDrop(paths: string[]): Promise<void> {
    if (paths.length === 0) return;
    try {
      const selection = await commands.accept_dropped_reader_pdf({ path: paths[0] });
      await this.show({ kind: "local", selection });
    } catch (error) {
      notify(readerSentence(error), "error", "无法打开拖入的文件");
    }
  }

  // A document of the open vault, from the tree; whether it is shown.
  async openVault(recentId: string, stableId: string, relPath: string): Promise<boolean> {
    const title = relPath.split("/").pop() ?? relPath;
    this.host.showReader();
    try {
      const content = await commands.knowledge_vault_read_bytes({ recentId, stableId });
      const bytes = new Uint8Array(content.bytes).buffer;
      rememberVaultName(stableId, { recentId, relPath: content.relPath || relPath, title });
      await this.present({ kind: "vault", recentId, stableId, relPath: content.relPath || relPath, title, revisionHint: content.revisionHint }, bytes);
      return true;
    } catch (error) {
      notify(readerSentence(error), "error", `无法打开“${title}”`);
      return false;
    }
  }

  // A document of a vault named by its path (a copy a task saved beside the
  // one shown): its identity is the one the folder's listing gives it, so
  // it opens as a vault document, as from the tree.
  async openVaultPath(recentId: string, relPath: string): Promise<void> {
    const slash = relPath.lastIndexOf("/");
    const folder = slash < 0 ? null : relPath.slice(0, slash);
    const listed = await commands.knowledge_vault_list({ recentId, subPath: folder });
    const node = listed.find((n) => n.relPath === relPath);
    if (!node?.objectRef) throw "source_unavailable";
    if (!(await this.openVault(recentId, node.objectRef.stableId, node.relPath))) throw "source_unavailable";
  }

  private async show(source: ReaderSource & { kind: "local" }): Promise<void> {
    const selection = source.selection;
    this.host.showReader();
    try {
      const bytes = await commands.reader_pdf_bytes({ sessionId: selection.sessionId });
      await this.present(source, bytes);
      if (selection.origin.startsWith("open-with-")) {
        await commands.complete_reader_open_intent({ intentItemId: selection.intentItemId });
        void offerDefaultHandler(this.overlay, selection.intentItemId);
      }
    } catch (error) {
      if (selection.origin.startsWith("open-with-")) {
        // best effort: the sentence below tells the person either way; this only records why.
        await commands.fail_reader_open_intent({ intentItemId: selection.intentItemId, errorCode: codeOf(error) }).catch(() => {});
      }
      notify(readerSentence(error), "error", "无法显示文档");
    }
  }

  // Shows `bytes` of `source` with the viewer its kind needs, on the page
  // where reading stopped.
  private async present(source: ReaderSource, bytes: ArrayBuffer): Promise<void> {
    await this.close();
    const name = source.kind === "local" ? source.selection.displayPath : source.relPath;
    const kind = viewerKind(name) ?? "pdf";
    this.source = source;
    this.kind = kind;
    this.title.textContent = source.kind === "local" ? source.selection.title : source.title.replace(/\.[^.]+$/, "");
    this.overlay.dataset.open = "true";
    this.overlay.dataset.kind = kind;
    this.overlay.dataset.source = source.kind;
    delete this.overlay.dataset.fileState;
    this.empty.hidden = true;
    if (source.kind === "local") {
      this.overlay.dataset.sessionId = source.selection.sessionId;
      void mountFileActions(this.bar.querySelector<HTMLElement>(".reader-file-slot")!, source.selection, (m) => (this.title.textContent = m.title));
    } else {
      delete this.overlay.dataset.sessionId;
      this.overlay.dataset.stableId = source.stableId;
    }
    // A copy a task saved beside this file opens here, as the file did.
    if (source.kind === "local")
      mountReaderTasks(this.toolbarSlot, this.overlay, source.selection, {
        openLocal: async (stableId) => {
          if (!(await this.openById(stableId))) throw "source_unavailable";
        },
      });
    else
      mountReaderTasks(this.toolbarSlot, this.overlay, { recentId: source.recentId, stableId: source.stableId, relPath: source.relPath },
        { rewritten: () => this.reloadVault(source), openPath: (relPath) => this.openVaultPath(source.recentId, relPath) });
    this.overlay.dataset.byteDigest = await digestOf(bytes);
    let start = 1;
    if (kind === "pdf") {
      await this.pdf.load(bytes);
      this.pageCount = this.pdf.pageCount;
    } else {
      this.pageCount = 1;
      this.drawn = await this.showFlat(kind, bytes, name);
      this.flatText = [{ page: 1, items: this.drawn.items }];
    }
    if (source.kind === "local") {
      const history = await commands.reader_history_list().catch(() => []);
      this.local = history.find((entry) => entry.stableId === source.selection.stableId) ?? null;
      start = Math.min(Math.max(this.local?.lastPage ?? 1, 1), this.pageCount);
      this.zoom = this.local?.zoom ?? 100;
      const s = source.selection;
      await commands.save_reader_history({
        command: {
          stableId: s.stableId, title: s.title, displayPath: s.displayPath, byteSize: s.byteSize, modifiedMs: s.modifiedMs,
          revisionHint: s.revisionHint, pageCount: this.pageCount, pinned: this.local?.pinned ?? false, inRecent: true,
          lastPage: start, scrollOffset: 0, zoom: this.zoom, intentItemId: s.intentItemId,
        },
      }).catch((error: unknown) => notify(readerSentence(error), "error", "阅读记录没有保存"));
    } else {
      const clips = await commands.reader_clip_history_list().catch(() => []);
      this.clip = clips.find((c) => c.stableId === source.stableId);
      start = Math.min(Math.max(this.clip?.lastPage ?? 1, 1), this.pageCount);
      this.zoom = this.clip?.zoom ?? 100;
      await this.saveVisit({ lastPage: start });
    }
    this.pinButton.textContent = this.pinned() ? "移出阅读队列" : "加入阅读队列";
    await this.loadAnnotations();
    this.changed("document");
    await this.go(start);
  }

  // The open vault document was rewritten on disk (a task's revision saved
  // in place): the view shows the new bytes on the same page, and what is
  // mounted beside it (the task drawer) stays.
  private async reloadVault(source: ReaderSource & { kind: "vault" }): Promise<void> {
    const kind = this.kind;
    if (this.source !== source || !kind) return;
    const content = await commands.knowledge_vault_read_bytes({ recentId: source.recentId, stableId: source.stableId });
    if (this.source !== source) return;
    const bytes = new Uint8Array(content.bytes).buffer;
    source.revisionHint = content.revisionHint;
    this.overlay.dataset.byteDigest = await digestOf(bytes);
    this.hits = [];
    this.hit = -1;
    if (kind === "pdf") {
      await this.pdf.load(bytes);
      this.pageCount = this.pdf.pageCount;
    } else {
      this.drawn = await this.showFlat(kind, bytes, source.relPath);
      this.flatText = [{ page: 1, items: this.drawn.items }];
    }
    await this.loadAnnotations();
    this.changed("document");
    await this.go(Math.min(this.page, this.pageCount));
  }

  private async showFlat(kind: ViewerKind, bytes: ArrayBuffer, name: string): Promise<DrawnPage> {
    const session = this.source?.kind === "local" ? this.source.selection.sessionId : null;
    switch (kind) {
      case "docx":
        return showDocx(this.pages, bytes);
      case "workbook":
        return showWorkbook(this.pages, bytes);
      case "html":
        return showHtml(this.pages, bytes,
          session ? { kind: "local", sessionId: session }
          : this.source?.kind === "vault" ? { kind: "vault", recentId: this.source.recentId, stableId: this.source.stableId, sourceVersion: this.source.revisionHint } : null);
      case "image":
        return showImage(this.pages, bytes, name);
      case "media": {
        if (!session) return showText(this.pages, new ArrayBuffer(0));
        const { drawn, leaseId } = await showMedia(this.pages, session, name);
        this.leaseId = leaseId;
        return drawn;
      }
      case "archive": {
        void showZip(name.split(/[\\/]/).pop() ?? name, Array.from(new Uint8Array(bytes)));
        return showText(this.pages, new TextEncoder().encode("压缩包在单独的窗口中显示。").buffer);
      }
      default:
        return showText(this.pages, bytes);
    }
  }

  // ---- pages, zoom, reading position ----

  async go(page: number): Promise<void> {
    if (!this.source || page < 1 || page > this.pageCount) return;
    this.page = page;
    this.pageLabel.textContent = `${page} / ${this.pageCount}`;
    if (this.kind === "pdf") {
      this.drawnWidth = this.pages.clientWidth;
      const drawn = await this.pdf.draw(page, this.zoom);
      if (!drawn) return;
      this.drawn = drawn;
    }
    this.markPage();
    this.overlay.dataset.renderedPage = String(page);
    this.changed("page");
    await this.saveState({ lastPage: page });
  }

  private async setZoom(zoom: number): Promise<void> {
    this.zoom = Math.min(200, Math.max(50, zoom));
    this.pages.style.setProperty("--reader-zoom", String(this.zoom / 100));
    await this.go(this.page);
  }

  private pinned(): boolean {
    return this.source?.kind === "local" ? (this.local?.pinned ?? false) : (this.clip?.pinned ?? false);
  }

  private async togglePin(): Promise<void> {
    await this.saveState({ pinned: !this.pinned() });
    this.pinButton.textContent = this.pinned() ? "移出阅读队列" : "加入阅读队列";
    notify(this.pinned() ? "已加入阅读队列，可以在左栏找到它。" : "已移出阅读队列。");
    this.changed("queue");
  }

  private async saveState(change: { lastPage?: number; pinned?: boolean }): Promise<void> {
    const source = this.source;
    if (!source) return;
    if (source.kind === "vault") return this.saveVisit(change);
    const pinned = change.pinned ?? this.local?.pinned ?? false;
    const lastPage = change.lastPage ?? this.page;
    try {
      await commands.update_reader_history_state({
        command: { stableId: source.selection.stableId, pinned, inRecent: true, lastPage, scrollOffset: 0, zoom: this.zoom },
      });
      if (this.local) Object.assign(this.local, { pinned, lastPage, zoom: this.zoom, inRecent: true });
      else this.local = { stableId: source.selection.stableId, title: source.selection.title, displayPath: source.selection.displayPath, pinned, inRecent: true, lastOpenedAt: Date.now(), lastPage, scrollOffset: 0, zoom: this.zoom, pageCount: this.pageCount, availability: "available" };
    } catch (error) {
      if (change.pinned !== undefined) notify(readerSentence(error), "error", "阅读队列没有更新");
    }
  }

  private async saveVisit(change: Partial<ClipHistoryState>): Promise<void> {
    const source = this.source;
    if (source?.kind !== "vault") return;
    const next = visit(source.stableId, this.clip, { zoom: this.zoom, ...change }, Date.now());
    try {
      await commands.reader_clip_history_save({ command: next });
      this.clip = next;
    } catch (error) {
      if (change.pinned !== undefined) notify(readerSentence(error), "error", "阅读队列没有更新");
    }
  }

  // ---- the file behind a session ----

  async checkStatus(): Promise<boolean> {
    const source = this.source;
    if (source?.kind !== "local") return true;
    try {
      await commands.reader_pdf_status({ sessionId: source.selection.sessionId });
      if (this.source !== source) return true;
      // What the last check found, readable from outside the page.
      this.overlay.dataset.fileState = "current";
      this.hideBanner("changed");
      return true;
    } catch (error) {
      if (this.source !== source) return true;
      const changed = codeOf(error) === "reader_file_changed";
      this.overlay.dataset.fileState = changed ? "changed" : "unavailable";
      // A changed file is a new document to the reader store: it opens
      // again only as the file chosen anew, not by its old identity.
      const why = changed ? "这份资料在别处被改动过，显示的还是打开时的内容。" : readerSentence(error);
      if (changed) this.say("changed", `${why}请选择“重新打开…”，在对话框中再次选中这个文件，再继续批注。`, { label: "重新打开…", run: () => void this.pick() });
      else this.say("changed", `${why} 重新打开后再批注。`, { label: "重新打开", run: () => void this.openById(source.selection.stableId) });
      return false;
    }
  }

  // ---- find ----

  openFind(): void {
    if (!this.source) return;
    this.findBar.hidden = false;
    this.findInput.focus({ preventScroll: true });
    this.findInput.select();
  }

  closeFind(): void {
    this.findBar.hidden = true;
    this.hits = [];
    this.hit = -1;
    this.findCount.textContent = "";
    this.markPage();
  }

  private async find(): Promise<void> {
    const query = this.findInput.value;
    const texts = this.kind === "pdf" ? await this.pdf.allText() : this.flatText;
    if (query !== this.findInput.value) return;
    this.hits = findHits(texts, query);
    this.hit = -1;
    if (!query.trim()) {
      this.findCount.textContent = "";
      this.markPage();
      return;
    }
    await this.step(true);
  }

  private async step(forward: boolean): Promise<void> {
    this.hit = stepHit(this.hits.length, this.hit, forward);
    this.findCount.textContent = hitLabel(this.hits.length, this.hit);
    const target = this.hits[this.hit];
    if (target && target.page !== this.page) await this.go(target.page);
    else this.markPage();
    this.showCurrentHit();
  }

  // The hit scrolled to the middle of the pages' column; nothing around the
  // column moves (scrollIntoView would scroll every ancestor that can).
  private showCurrentHit(): void {
    const hit = this.pages.querySelector(".find-current");
    if (!hit) return;
    const column = this.pages.getBoundingClientRect();
    const at = hit.getBoundingClientRect();
    this.pages.scrollTop += at.top + at.height / 2 - (column.top + column.height / 2);
    this.pages.scrollLeft += Math.min(0, at.left - column.left) + Math.max(0, at.right - column.right);
  }

  private async highlightHit(): Promise<void> {
    const target = this.hits[this.hit];
    if (!target || !this.drawn) {
      notify("先查找一个词，再把找到的位置高亮。", "info");
      return;
    }
    const text = this.drawn.items.join("").slice(target.start, target.end);
    await this.annotate({ page: target.page, start: target.start, end: target.end, text }, "highlight", "", "#ffd54f");
  }

  // Marks on the drawn page: the annotations anchored to it and the hits,
  // each on the exact characters it covers.
  private markPage(): void {
    const drawn = this.drawn;
    if (!drawn) return;
    // Web pages keep their own markup: only whole blocks are marked there.
    const exact = this.kind !== "html";
    drawn.elements.forEach((e, i) => {
      if (exact && e.childElementCount) e.textContent = drawn.items[i]!;
      e.classList.remove("find-hit", "find-current", "reader-mark");
      e.style.removeProperty("--mark-color");
    });
    const spans: { item: number; from: number; to: number; cls: string; color?: string }[] = [];
    for (const record of this.annotations) {
      if (record.status === "deleted") continue;
      const anchor = anchorOf(record);
      if (!anchor || anchor.page !== this.page || anchor.end === undefined || anchor.start === undefined) continue;
      const color = colorOf(record);
      for (const part of itemsOfHit(drawn.items, { start: anchor.start, end: anchor.end })) spans.push({ ...part, cls: "reader-mark", color });
    }
    this.hits.forEach((hit, index) => {
      if (hit.page !== this.page) return;
      for (const part of itemsOfHit(drawn.items, hit)) spans.push({ ...part, cls: index === this.hit ? "find-current" : "find-hit" });
    });
    if (!exact) {
      for (const s of spans) {
        const e = drawn.elements[s.item]!;
        e.classList.add(s.cls);
        if (s.color) e.style.setProperty("--mark-color", s.color);
      }
    } else {
      // pdf.js sizes each item's element to its whole text: the marked part
      // goes into a child, the rest stays plain text beside it.
      const byItem = new Map<number, typeof spans>();
      for (const s of spans) byItem.set(s.item, [...(byItem.get(s.item) ?? []), s]);
      for (const [item, parts] of byItem) {
        const text = drawn.items[item]!;
        const cuts = [...new Set([0, text.length, ...parts.flatMap((p) => [p.from, p.to])])].sort((a, b) => a - b);
        const e = drawn.elements[item]!;
        clear(e);
        for (let i = 0; i + 1 < cuts.length; i++) {
          const [from, to] = [cuts[i]!, cuts[i + 1]!];
          const covering = parts.filter((p) => p.from <= from && p.to >= to);
          if (!covering.length) {
            e.append(text.slice(from, to));
            continue;
          }
          const piece = h("span", { class: covering.map((p) => p.cls).join(" ") }, text.slice(from, to));
          const color = covering.find((p) => p.color)?.color;
          if (color) piece.style.setProperty("--mark-color", color);
          e.append(piece);
        }
      }
    }
    this.overlay.dataset.findHits = String(this.hits.length);
  }

  // ---- outline ----

  private async toggleOutline(): Promise<void> {
    if (!this.outlinePane.hidden) {
      this.outlinePane.hidden = true;
      return;
    }
    clear(this.outlinePane);
    this.outlinePane.hidden = false;
    const entries = this.kind === "pdf" ? await this.pdf.outline() : [];
    const list = (items: typeof entries): HTMLElement =>
      h("ul", {}, ...items.map((item) =>
        h("li", {},
          h("button", { class: "reader-outline-item", disabled: item.page === null, "data-page": item.page ?? "", onclick: () => item.page && void this.go(item.page) }, item.title),
          item.children.length ? list(item.children) : null)));
    this.outlinePane.append(h("h3", {}, "目录"), entries.length ? list(entries) : h("p", { class: "muted" }, "这份资料没有目录。"));
  }

  // ---- annotations ----

  async loadAnnotations(): Promise<void> {
    const source = this.source;
    if (!source) {
      this.annotations = [];
      return;
    }
    try {
      this.annotations =
        source.kind === "local"
          ? await commands.annotation_list({ stableId: source.selection.stableId })
          : await commands.vault_annotation_list({ recentId: source.recentId, stableId: source.stableId, sourceVersion: source.revisionHint });
    } catch (error) {
      this.annotations = [];
      notify(readerSentence(error), "error", "批注没有读出来");
    }
    this.markPage();
  }

  // A new thread on a piece of the document's text.
  async annotate(anchor: { page: number; start?: number; end?: number; text: string }, mark: string, body: string, color: string): Promise<boolean> {
    const stableId = this.source?.kind === "local" ? this.source.selection.stableId : this.source?.stableId;
    if (!stableId) return false;
    const { text, ...place } = anchor;
    return this.saveThread({
      annotationId: ids(), stableId, expectedRevision: 0, status: "open", author: "我", createdAt: new Date().toISOString(), body,
      selectedText: text, anchorJson: JSON.stringify(place), repliesJson: "[]", resolutionJson: null, mark,
      styleJson: JSON.stringify({ color }), operationId: ids(),
    });
  }

  async saveThread(command: AnnotationSaveCommand): Promise<boolean> {
    const source = this.source;
    if (!source || !(await this.checkStatus())) return false;
    try {
      await this.whenActive(() =>
        source.kind === "local"
          ? commands.save_annotation_thread({ command })
          : commands.vault_annotation_save({ recentId: source.recentId, stableId: source.stableId, sourceVersion: source.revisionHint, command }),
      );
      await this.loadAnnotations();
      this.changed("annotations");
      return true;
    } catch (error) {
      notify(readerSentence(error), "error", "批注没有保存");
      return false;
    }
  }

  async deleteThread(record: AnnotationRecord): Promise<void> {
    const source = this.source;
    if (!source) return;
    const command: AnnotationDeleteCommand = { annotationId: record.annotationId, stableId: record.stableId, expectedRevision: record.revision, operationId: ids() };
    try {
      await this.whenActive(() =>
        source.kind === "local"
          ? commands.delete_annotation_thread({ command })
          : commands.vault_annotation_delete({ recentId: source.recentId, stableId: source.stableId, sourceVersion: source.revisionHint, command }),
      );
      await this.loadAnnotations();
      this.changed("annotations");
    } catch (error) {
      notify(readerSentence(error), "error", "批注没有删除");
    }
  }

  // ---- banners ----

  private say(reason: string, text: string, action?: { label: string; run: () => void }): void {
    clear(this.banner);
    this.banner.dataset.reason = reason;
    this.banner.append(h("span", { class: "reader-banner-text" }, text));
    if (action) this.banner.append(h("button", { class: "btn", "data-action": reason, onclick: () => { this.banner.hidden = true; action.run(); } }, action.label));
    this.banner.append(h("button", { class: "btn btn-ghost", title: "关闭", onclick: () => (this.banner.hidden = true) }, "×"));
    this.banner.hidden = false;
  }

  private hideBanner(reason: string): void {
    if (this.banner.dataset.reason === reason) this.banner.hidden = true;
  }

  private showEmpty(): void {
    this.title.textContent = "阅读器";
    this.pageLabel.textContent = "";
    this.empty.hidden = false;
    this.overlay.dataset.open = "false";
  }

  async close(): Promise<void> {
    const source = this.source;
    this.source = null;
    this.kind = null;
    this.local = null;
    this.clip = undefined;
    this.drawn = null;
    this.annotations = [];
    this.hits = [];
    this.hit = -1;
    this.flatText = [];
    await this.pdf.destroy();
    clear(this.pages);
    this.outlinePane.hidden = true;
    this.findBar.hidden = true;
    this.banner.hidden = true;
    clear(this.bar.querySelector(".reader-file-slot")!);
    for (const key of ["renderedPage", "sessionId", "stableId", "byteDigest", "kind", "source", "findHits"]) delete this.overlay.dataset[key];
    // best effort: the lease only lends the video to play; one the release misses is only held longer.
    if (this.leaseId) await commands.knowledge_vault_release_video({ leaseId: this.leaseId }).catch(() => {});
    this.leaseId = null;
    this.showEmpty();
    // best effort: the session only lends bytes to read; one the release misses is held longer, nothing written rides on it.
    if (source?.kind === "local") await commands.release_reader_pdf({ sessionId: source.selection.sessionId }).catch(() => {});
    this.changed("document");
  }
}

export function anchorOf(record: AnnotationRecord): { page: number; start?: number; end?: number } | null {
  try {
    const value = JSON.parse(record.anchorJson) as { page?: unknown; start?: unknown; end?: unknown };
    const page = typeof value.page === "number" && value.page >= 1 ? Math.floor(value.page) : 1;
    const start = typeof value.start === "number" ? value.start : undefined;
    const end = typeof value.end === "number" ? value.end : undefined;
    return { page, start, end };
  } catch {
    return null;
  }
}

export function colorOf(record: AnnotationRecord): string {
  try {
    const style = JSON.parse(record.styleJson) as { color?: unknown };
    return typeof style.color === "string" && /^#[0-9a-f]{3,8}$/i.test(style.color) ? style.color : "#ffd54f";
  } catch {
    return "#ffd54f";
  }
}
