// The Markdown a note holds to quote a passage of a source document and link
// back to it: the reader's exported annotations and the captures quick notes
// keep both write it, so neither screen imports the other for it.

export interface ExportSource {
  title: string;
  // Where the note links to: a vault-relative path for a file of the vault
  // the note goes into, else the file's full path.
  target: string;
  inVault: boolean;
  // A file outside the vaults: its address as the core gives it
  // (reader_file_capabilities), the only well-formed link to it.
  fileUrl?: string;
}

// A path as the path of a URL: each name percent-encoded, so a space, "#",
// "?", "(" or ")" in a name neither ends the Markdown link nor starts the
// URL's fragment.
export function encodedPath(path: string): string {
  return path
    .split("/")
    .map((name) => encodeURIComponent(name).replace(/[()!'*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`))
    .join("/");
}

// Where a link to the source leads: a vault file by its path inside the
// vault (so the link follows the file there), others as a file URL.
export function sourceHref(source: ExportSource): string {
  if (source.inVault) return encodedPath(source.target);
  if (source.fileUrl) return source.fileUrl;
  return `file://${encodedPath(source.target.startsWith("/") ? source.target : `/${source.target}`)}`;
}

// A link to a page of the source.
export function pageLink(source: ExportSource, page: number): string {
  return `[第 ${page} 页](${sourceHref(source)}#page=${page})`;
}

// Markdown keeps a quote a quote only when every line starts with ">".
export function quoted(text: string): string {
  return text
    .trim()
    .split(/\r?\n/)
    .map((line) => `> ${line}`.trimEnd())
    .join("\n");
}
