// Where pdf.js reads the data the program carries beside the page: the
// predefined CMaps, without which a PDF whose font names one (most Chinese,
// Japanese and Korean PDFs) has no text, and the standard fonts that a PDF
// may use without embedding them. pdf.js's own worker fetches them, on the
// page and inside the extraction worker alike (its way through the page
// reads `document`, which a worker lacks).
export interface PdfDataOptions {
  cMapUrl: string;
  cMapPacked: true;
  standardFontDataUrl: string;
  useWorkerFetch: true;
}

export function pdfDataOptions(base: string = globalThis.location?.href ?? "/"): PdfDataOptions {
  const root = new URL("/", base).href;
  return {
    cMapUrl: `${root}pdfjs-cmaps/`,
    cMapPacked: true,
    standardFontDataUrl: `${root}pdfjs-standard-fonts/`,
    useWorkerFetch: true,
  };
}
