// A PDF's text page by page through pdf.js; one segment per page that
// holds text. On a page, pdf.js's own worker keeps the parsing off the
// page's thread; inside the extraction worker it parses where it runs.
import { pdfDataOptions } from "../pdf-data";
import { PAGE_LIMIT, SegmentBudget } from "./office-text";
import type { ExtractionResult } from "../wire/extraction";

type PdfModule = typeof import("pdfjs-dist");
// Module-local: pdf.js loaded once for this module's reading, as a cache.
let loaded: Promise<PdfModule> | null = null;

function pdfjs(): Promise<PdfModule> {
  loaded ??= Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]).then(async ([module, worker]) => {
    const parser = (worker as { default: string }).default;
    module.GlobalWorkerOptions.workerSrc = parser;
    // Already in a worker: pdf.js takes a parser found on the global object
    // for its own worker, so it parses here and starts no second one.
    if (typeof document === "undefined") (globalThis as { pdfjsWorker?: unknown }).pdfjsWorker = await import(/* @vite-ignore */ parser);
    return module;
  });
  return loaded;
}

// One worker for a run of files: a worker of its own per document would be
// started, and its script loaded and compiled, for every PDF, with part of
// that work on the page's thread while a person types.
// Module-local: nobody outside reads it; runs end it through this module.
let shared: InstanceType<PdfModule["PDFWorker"]> | null = null;

function worker(module: PdfModule): InstanceType<PdfModule["PDFWorker"]> {
  if (!shared || shared.destroyed) shared = new module.PDFWorker();
  return shared;
}

// Ends the shared worker once a run has no more files for it.
export function releasePdfWorker(): void {
  shared?.destroy();
  shared = null;
}

export async function pdfText(bytes: Uint8Array, pause: () => Promise<void>): Promise<ExtractionResult> {
  const module = await pdfjs();
  const task = module.getDocument({
    data: bytes,
    isEvalSupported: false,
    disableFontFace: true,
    worker: worker(module),
    ...pdfDataOptions(),
  });
  const doc = await task.promise;
  const budget = new SegmentBudget(4_096);
  try {
    const pages = Math.min(doc.numPages, PAGE_LIMIT);
    for (let n = 1; n <= pages && !budget.full; n++) {
      await pause();
      const page = await doc.getPage(n);
      const content = await page.getTextContent();
      let text = "";
      for (const item of content.items) {
        if (!("str" in item)) continue;
        text += item.str;
        if (item.hasEOL) text += "\n";
      }
      page.cleanup();
      budget.add(text.trim(), { kind: "pdf", page: n, quote: "", occurrence: 0 });
    }
    if (doc.numPages > PAGE_LIMIT) budget.stop();
  } finally {
    await doc.destroy();
  }
  return budget.result();
}
