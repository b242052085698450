// Which viewer of the reader shows a file, by its name: the reader takes
// PDFs, office documents, workbooks, web pages, text, images and media;
// Markdown opened from a vault stays with the note editor. The tree and a
// note's embedded media ask it too, so it sits below the reader's folder.

export type ViewerKind = "pdf" | "docx" | "workbook" | "html" | "text" | "image" | "media" | "archive";

const BY_EXTENSION: Record<string, ViewerKind> = {
  pdf: "pdf",
  docx: "docx",
  xlsx: "workbook",
  xlsm: "workbook",
  xls: "workbook",
  csv: "workbook",
  tsv: "workbook",
  html: "html",
  htm: "html",
  md: "text",
  markdown: "text",
  txt: "text",
  log: "text",
  rst: "text",
  ini: "text",
  json: "text",
  js: "text",
  ts: "text",
  css: "text",
  xml: "text",
  yaml: "text",
  yml: "text",
  py: "text",
  rs: "text",
  toml: "text",
  png: "image",
  jpg: "image",
  jpeg: "image",
  webp: "image",
  gif: "image",
  svg: "image",
  bmp: "image",
  ico: "image",
  mp4: "media",
  m4v: "media",
  mov: "media",
  webm: "media",
  mp3: "media",
  wav: "media",
  m4a: "media",
  aac: "media",
  flac: "media",
  ogg: "media",
  opus: "media",
  zip: "archive",
};

export function extensionOf(name: string): string {
  const base = name.split(/[\\/]/).pop() ?? name;
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

export function viewerKind(name: string): ViewerKind | null {
  return BY_EXTENSION[extensionOf(name)] ?? null;
}

// Files of a vault that the tree hands to the reader instead of the note
// editor. Text stays in the editor; media, images and archives have their
// own viewers in the knowledge workspace.
export function opensInReaderFromVault(name: string): boolean {
  const kind = viewerKind(name);
  return kind === "pdf" || kind === "docx" || kind === "workbook" || kind === "html";
}

// The viewers that show pages: the others are one long page.
export function paged(kind: ViewerKind): boolean {
  return kind === "pdf";
}
