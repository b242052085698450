// A PDF shown one page at a time with pdf.js: the page drawn on a canvas,
// its text layer above it so text can be selected, the text of every page
// for find, and the outline with the page each entry leads to.
import { clear, h } from "../dom";
import { pdfDataOptions } from "../pdf-data";
import type { PageText } from "./find-model";

type PdfModule = typeof import("pdfjs-dist");
type PdfDocument = Awaited<ReturnType<PdfModule["getDocument"]>["promise"]>;

// Module-local: pdf.js loaded once for the reader's pages, as a cache.
let pdfjs: Promise<PdfModule> | null = null;

export function loadPdfjs(): Promise<PdfModule> {
  pdfjs ??= Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]).then(([module, worker]) => {
    module.GlobalWorkerOptions.workerSrc = (worker as { default: string }).default;
    return module;
  });
  return pdfjs;
}

export interface OutlineEntry {
  title: string;
  page: number | null;
  children: OutlineEntry[];
}

// The page as drawn: its text items and the elements that show them, in
// the same order.
export interface DrawnPage {
  page: number;
  items: string[];
  elements: HTMLElement[];
}

export class PdfView {
  private document: PdfDocument | null = null;
  private texts: Promise<PageText[]> | null = null;
  private drawing = 0;
  private pending = 0;
  drawn: DrawnPage | null = null;

  constructor(readonly host: HTMLElement) {}

  get pageCount(): number {
    return this.document?.numPages ?? 0;
  }

  async load(bytes: ArrayBuffer): Promise<void> {
    this.pending++;
    try {
      await this.destroy();
      const module = await loadPdfjs();
      this.document = await module.getDocument({ data: new Uint8Array(bytes), ...pdfDataOptions() }).promise;
    } finally {
      this.pending--;
    }
  }

  async destroy(): Promise<void> {
    const doc = this.document;
    this.document = null;
    this.texts = null;
    this.drawn = null;
    clear(this.host);
    // The document is no longer shown; what pdf.js could not free goes with the page.
    if (doc) await doc.destroy().catch(() => {});
  }

  // Whether a draw (or a load) is under way.
  get busy(): boolean {
    return this.pending > 0;
  }

  // Draws `page` at `zoom` percent; a later call wins over one still drawing.
  async draw(page: number, zoom: number): Promise<DrawnPage | null> {
    this.pending++;
    try {
      return await this.drawPage(page, zoom);
    } finally {
      this.pending--;
    }
  }

  private async drawPage(page: number, zoom: number): Promise<DrawnPage | null> {
    const doc = this.document;
    if (!doc || page < 1 || page > doc.numPages) return null;
    const ticket = ++this.drawing;
    const module = await loadPdfjs();
    const pdfPage = await doc.getPage(page);
    // At 100 % a page fits the column when the column is narrower than it.
    const room = this.host.clientWidth - 32;
    const natural = pdfPage.getViewport({ scale: 1 }).width;
    const base = room > 0 && natural > 0 ? Math.min(1.25, room / natural) : 1.25;
    const viewport = pdfPage.getViewport({ scale: base * (zoom / 100) });
    const ratio = window.devicePixelRatio || 1;
    const canvas = h("canvas", { class: "reader-canvas", "data-page": page });
    canvas.width = Math.floor(viewport.width * ratio);
    canvas.height = Math.floor(viewport.height * ratio);
    canvas.style.width = `${Math.floor(viewport.width)}px`;
    canvas.style.height = `${Math.floor(viewport.height)}px`;
    const context = canvas.getContext("2d")!;
    context.scale(ratio, ratio);
    const layer = h("div", { class: "textLayer reader-text-layer" });
    const box = h("div", { class: "reader-page-box", "data-page": page }, canvas, layer);
    box.style.setProperty("--scale-factor", String(viewport.scale));
    box.style.width = canvas.style.width;
    box.style.height = canvas.style.height;
    await pdfPage.render({ canvasContext: context, viewport }).promise;
    const text = new module.TextLayer({ textContentSource: await pdfPage.getTextContent(), container: layer, viewport });
    await text.render();
    if (ticket !== this.drawing) return null;
    clear(this.host);
    this.host.append(box);
    this.drawn = { page, items: [...text.textContentItemsStr], elements: [...text.textDivs] };
    return this.drawn;
  }

  // The text of every page, read once per document.
  allText(): Promise<PageText[]> {
    const doc = this.document;
    if (!doc) return Promise.resolve([]);
    this.texts ??= (async () => {
      const pages: PageText[] = [];
      for (let page = 1; page <= doc.numPages; page++) {
        const content = await (await doc.getPage(page)).getTextContent();
        pages.push({ page, items: content.items.flatMap((item) => ("str" in item ? [item.str] : [])) });
      }
      return pages;
    })();
    return this.texts;
  }

  async outline(): Promise<OutlineEntry[]> {
    const doc = this.document;
    if (!doc) return [];
    // A document whose outline cannot be read shows none.
    const raw = (await doc.getOutline().catch(() => null)) ?? [];
    type Raw = (typeof raw)[number];
    const pageOf = async (dest: Raw["dest"]): Promise<number | null> => {
      try {
        const explicit = typeof dest === "string" ? await doc.getDestination(dest) : dest;
        const ref = explicit?.[0];
        if (ref === undefined || ref === null) return null;
        return typeof ref === "number" ? ref + 1 : (await doc.getPageIndex(ref as never)) + 1;
      } catch {
        return null;
      }
    };
    const walk = async (items: Raw[]): Promise<OutlineEntry[]> =>
      Promise.all(items.map(async (item) => ({ title: item.title, page: await pageOf(item.dest), children: await walk(item.items ?? []) })));
    return walk(raw);
  }
}

// The offset into a page's items joined of `offset` characters into item
// `index` (an offset past the item's end stops at its end).
export function joinedOffset(items: string[], index: number, offset: number): number {
  let before = 0;
  for (let i = 0; i < index; i++) before += items[i]!.length;
  return before + Math.min(Math.max(offset, 0), items[index]?.length ?? 0);
}

// Where a selection of the drawn page starts and ends, as offsets into the
// page's items joined; null when it lies outside the page's text.
export function selectionOffsets(drawn: DrawnPage, range: Range): { start: number; end: number } | null {
  const offsetAt = (node: Node, offset: number): number | null => {
    const element = node.nodeType === Node.TEXT_NODE ? node.parentElement : (node as Element);
    const index = drawn.elements.findIndex((e) => e === element || e.contains(element));
    if (index < 0) return null;
    if (node.nodeType !== Node.TEXT_NODE) return joinedOffset(drawn.items, index, 0);
    // A marked item holds its text in several pieces: count those before.
    let within = offset;
    const walker = document.createTreeWalker(drawn.elements[index]!, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n && n !== node; n = walker.nextNode()) within += n.textContent?.length ?? 0;
    return joinedOffset(drawn.items, index, within);
  };
  const start = offsetAt(range.startContainer, range.startOffset);
  const end = offsetAt(range.endContainer, range.endOffset);
  if (start === null || end === null || end <= start) return null;
  return { start, end };
}
