// Markdown links of a note ([text](target)): the one under a place of a
// line, and what its target names: a web page, a file of the computer (a
// file URL) or a file of the vault, with the page of a PDF after "#page=".
export type LinkTarget =
  | { kind: "web"; url: string }
  | { kind: "file"; path: string; page: number | null }
  | { kind: "vault"; relPath: string; page: number | null };

const INLINE = /!?\[[^\]\n]*\]\(\s*(<[^>\n]*>|(?:[^()\s]|\([^()\s]*\))+)(?:\s+"[^"\n]*")?\s*\)/g;

// The target of the Markdown link under `column` of `line`, if any (an
// image's is not a link to follow).
export function markdownLinkAt(line: string, column: number): string | null {
  for (const m of line.matchAll(INLINE)) {
    if (m[0].startsWith("!")) continue;
    if (column < m.index! || column > m.index! + m[0].length) continue;
    const raw = m[1]!;
    return raw.startsWith("<") ? raw.slice(1, -1) : raw;
  }
  return null;
}

function decoded(text: string): string | null {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

function pageOf(fragment: string): number | null {
  const m = /^page=(\d+)$/.exec(fragment);
  return m ? Math.max(1, Number(m[1])) : null;
}

// What a link's target names; null for one this program does not follow
// (another scheme, a fragment of the note itself).
export function linkTarget(href: string): LinkTarget | null {
  const text = href.trim();
  if (/^(https?:|mailto:)/i.test(text)) return { kind: "web", url: text };
  const hash = text.indexOf("#");
  const body = hash < 0 ? text : text.slice(0, hash);
  const page = hash < 0 ? null : pageOf(text.slice(hash + 1));
  if (/^file:/i.test(body)) {
    // file:///home/me/a.pdf, and file://localhost/… as some programs write it.
    const m = /^file:\/\/(?:localhost)?(\/[^?]*)/i.exec(body);
    const path = m ? decoded(m[1]!) : null;
    return path ? { kind: "file", path, page } : null;
  }
  if (body === "" || /^[a-z][a-z0-9+.-]*:/i.test(body)) return null;
  const relPath = decoded(body.split("?")[0]!);
  if (!relPath) return null;
  return { kind: "vault", relPath: relPath.replace(/^\.\//, ""), page };
}
