// The document reader: opens files through the native open flow (dialog,
// files handed over by the system, drops on the window), shows PDF pages
// with pdf.js, and keeps the reading position in the reading history.
import "./reader.css";
import { call, CommandError, on } from "./bridge";
import { clear, h, notify } from "./dom";
import { errorSentence, sentenceForCode } from "./errors";
import { mountReaderRecords, type OpenDocument } from "./reader-records/records-view";
import { mountFileActions, offerDefaultHandler } from "../reader/file-actions";
import { mountReaderTasks } from "../tasks/task-entry";

export interface ReaderPdfSelection {
  sessionId: string;
  stableId: string;
  title: string;
  displayPath: string;
  byteSize: number;
  modifiedMs: number;
  revisionHint: string;
  tabraRevisionHint?: string;
  intentItemId: string;
  receivedAt: number;
  origin: string;
}

interface DrainResult {
  status: "success" | "error";
  selection: ReaderPdfSelection | null;
  errorCode: string | null;
  displayName: string;
}

interface QueueEntry {
  stableId: string;
  lastPage: number;
  scrollOffset: number;
  zoom: number;
  pinned: boolean;
  inRecent: boolean;
}

type PdfModule = typeof import("pdfjs-dist");
type PdfDocument = Awaited<ReturnType<PdfModule["getDocument"]>["promise"]>;

const READER_APP = "ostrel.reader";

let pdfjs: Promise<PdfModule> | null = null;

function loadPdfjs(): Promise<PdfModule> {
  pdfjs ??= Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]).then(
    ([module, worker]) => {
      module.GlobalWorkerOptions.workerSrc = (worker as { default: string }).default;
      return module;
    },
  );
  return pdfjs;
}

// "sha256:" and hex, as the native side names contents.
async function digestOf(bytes: ArrayBuffer): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return "sha256:" + Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

function codeOf(error: unknown): string {
  return error instanceof CommandError ? error.failure.message : String(error);
}

export class Reader {
  readonly overlay: HTMLElement;
  readonly pages: HTMLElement;
  readonly title: HTMLElement;
  readonly pageLabel: HTMLElement;
  private selection: ReaderPdfSelection | null = null;
  private document: PdfDocument | null = null;
  private page = 1;
  private state: QueueEntry | null = null;
  private draining = false;

  constructor(host: HTMLElement) {
    this.title = h("span", { id: "reader-title", class: "reader-title" });
    this.pageLabel = h("span", { id: "reader-page", class: "reader-page" });
    this.pages = h("div", { id: "reader-pages", class: "reader-pages" });
    this.overlay = h(
      "section",
      { id: "reader", class: "reader", hidden: true, "aria-label": "阅读器" },
      h(
        "header",
        { class: "reader-bar" },
        this.title,
        h("button", { id: "reader-prev", class: "btn btn-ghost", title: "上一页", onclick: () => void this.go(this.page - 1) }, "‹"),
        this.pageLabel,
        h("button", { id: "reader-next", class: "btn btn-ghost", title: "下一页", onclick: () => void this.go(this.page + 1) }, "›"),
        h("button", { id: "reader-close", class: "btn btn-ghost", title: "关闭", onclick: () => void this.close() }, "关闭"),
      ),
      this.pages,
    );
    host.append(this.overlay);
    document.addEventListener("keydown", (e) => {
      if (this.overlay.hidden) return;
      if (e.key === "PageDown" || e.key === "ArrowRight") void this.go(this.page + 1);
      if (e.key === "PageUp" || e.key === "ArrowLeft") void this.go(this.page - 1);
    });
  }

  current(): OpenDocument | null {
    return this.selection ? { stableId: this.selection.stableId, sessionId: this.selection.sessionId, page: this.page } : null;
  }

  // The launcher's files wait as open intents; dropped files come from the
  // window with their paths, which the page itself never sees.
  async start(): Promise<void> {
    on("reader-open-intent", () => void this.drain());
    on<{ paths: string[] }>("reader-native-drop", (payload) => void this.acceptDrop(payload?.paths ?? []));
    // The extension runtime may still be starting; it says when it is ready.
    on("vesko-host-ready", () => void this.activate(true).then(() => this.drain()));
    await this.activate(false);
    await this.drain();
  }

  // The official reader application must be active before anything opens.
  private async activate(report: boolean): Promise<void> {
    try {
      await call("vesko_rpc_v1", {
        method: "action",
        input: { action: { type: "enable", extensionId: READER_APP, idempotencyKey: crypto.randomUUID() } },
      });
    } catch (error) {
      if (report) notify(errorSentence(error), "error", "阅读器不可用");
    }
  }

  async pick(): Promise<void> {
    try {
      const selection = await call<ReaderPdfSelection | null>("select_reader_pdf");
      if (selection) await this.show(selection);
    } catch (error) {
      notify(errorSentence(error), "error", "无法打开文档");
    }
  }

  async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    try {
      const results = await call<DrainResult[]>("drain_reader_open_intents");
      for (const result of results) {
        if (result.status === "success" && result.selection) await this.show(result.selection);
        else notify(`${result.displayName}：${sentenceForCode(result.errorCode ?? "") ?? "无法打开。请确认文件仍在原处后再试。"}`, "error", "无法打开文档");
      }
    } catch (error) {
      const code = codeOf(error);
      if (code !== "reader_not_active") notify(errorSentence(error), "error", "无法打开文档");
    } finally {
      this.draining = false;
    }
  }

  async acceptDrop(paths: string[]): Promise<void> {
    if (paths.length === 0) return;
    try {
      await this.show(await call<ReaderPdfSelection>("accept_dropped_reader_pdf", { path: paths[0] }));
    } catch (error) {
      notify(errorSentence(error), "error", "无法打开拖入的文件");
    }
  }

  private async show(selection: ReaderPdfSelection): Promise<void> {
    await this.close();
    this.selection = selection;
    this.overlay.hidden = false;
    this.title.textContent = selection.title;
    this.overlay.dataset.sessionId = selection.sessionId;
    void mountFileActions(this.title.parentElement!, selection, (m) => (this.title.textContent = m.title));
    mountReaderTasks(this.title.parentElement!, this.overlay, selection);
    try {
      const bytes = await call<ArrayBuffer>("reader_pdf_bytes", { sessionId: selection.sessionId });
      this.overlay.dataset.byteDigest = await digestOf(bytes);
      const module = await loadPdfjs();
      this.document = await module.getDocument({ data: new Uint8Array(bytes) }).promise;
      const history = await call<QueueEntry[]>("reader_history_list").catch(() => []);
      this.state = history.find((entry) => entry.stableId === selection.stableId) ?? null;
      const start = Math.min(Math.max(this.state?.lastPage ?? 1, 1), this.document.numPages);
      await call("save_reader_history", {
        command: {
          stableId: selection.stableId,
          title: selection.title,
          displayPath: selection.displayPath,
          byteSize: selection.byteSize,
          modifiedMs: selection.modifiedMs,
          revisionHint: selection.revisionHint,
          pageCount: this.document.numPages,
          pinned: this.state?.pinned ?? false,
          inRecent: true,
          lastPage: start,
          scrollOffset: 0,
          zoom: this.state?.zoom ?? 100,
          intentItemId: selection.intentItemId,
        },
      });
      if (selection.origin.startsWith("open-with-")) {
        await call("complete_reader_open_intent", { intentItemId: selection.intentItemId });
        void offerDefaultHandler(this.overlay, selection.intentItemId);
      }
      await this.go(start);
    } catch (error) {
      const code = codeOf(error);
      if (selection.origin.startsWith("open-with-"))
        await call("fail_reader_open_intent", { intentItemId: selection.intentItemId, errorCode: code }).catch(() => {});
      notify(errorSentence(error), "error", "无法显示文档");
    }
  }

  async go(page: number): Promise<void> {
    const doc = this.document;
    if (!doc || page < 1 || page > doc.numPages) return;
    this.page = page;
    this.pageLabel.textContent = `${page} / ${doc.numPages}`;
    const pdfPage = await doc.getPage(page);
    const viewport = pdfPage.getViewport({ scale: 1.25 * ((this.state?.zoom ?? 100) / 100) });
    const canvas = h("canvas", { class: "reader-canvas", "data-page": page });
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.floor(viewport.width * ratio);
    canvas.height = Math.floor(viewport.height * ratio);
    canvas.style.width = `${Math.floor(viewport.width)}px`;
    canvas.style.height = `${Math.floor(viewport.height)}px`;
    const context = canvas.getContext("2d")!;
    context.scale(ratio, ratio);
    clear(this.pages);
    this.pages.append(canvas);
    await pdfPage.render({ canvasContext: context, viewport }).promise;
    this.overlay.dataset.renderedPage = String(page);
    const selection = this.selection;
    if (!selection) return;
    await call("update_reader_history_state", {
      command: {
        stableId: selection.stableId,
        pinned: this.state?.pinned ?? false,
        inRecent: true,
        lastPage: page,
        scrollOffset: 0,
        zoom: this.state?.zoom ?? 100,
      },
    }).catch(() => {});
  }

  async close(): Promise<void> {
    const selection = this.selection;
    this.selection = null;
    this.state = null;
    if (this.document) await this.document.destroy().catch(() => {});
    this.document = null;
    clear(this.pages);
    this.overlay.hidden = true;
    delete this.overlay.dataset.renderedPage;
    delete this.overlay.dataset.sessionId;
    delete this.overlay.dataset.byteDigest;
    if (selection) await call("release_reader_pdf", { sessionId: selection.sessionId }).catch(() => {});
  }
}

// The reader beside the app's own interface, and a button that opens a file.
export function startReader(host: HTMLElement, toolbar: Element | null): Reader {
  const reader = new Reader(host);
  toolbar?.append(
    h("button", { id: "reader-open", class: "btn btn-ghost", title: "打开文档", onclick: () => void reader.pick() }, "打开文档"),
  );
  const records = mountReaderRecords(reader.overlay.appendChild(h("aside", { class: "reader-records-panel" })), () => reader.current());
  new MutationObserver(() => void records.refresh()).observe(reader.overlay, { attributeFilter: ["data-rendered-page", "data-session-id"] });
  void reader.start();
  return reader;
}
