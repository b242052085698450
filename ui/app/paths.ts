// Vault-relative paths: "/"-separated, no leading slash, "" is the root.

export function baseName(relPath: string): string {
  const i = relPath.lastIndexOf("/");
  return i < 0 ? relPath : relPath.slice(i + 1);
}

export function parentPath(relPath: string): string {
  const i = relPath.lastIndexOf("/");
  return i < 0 ? "" : relPath.slice(0, i);
}

export function joinPath(folder: string, name: string): string {
  return folder === "" ? name : `${folder}/${name}`;
}

export function stem(name: string): string {
  const i = name.lastIndexOf(".");
  return i <= 0 ? name : name.slice(0, i);
}

export function isMarkdown(name: string): boolean {
  const lower = name.toLowerCase();
  return lower.endsWith(".md") || lower.endsWith(".markdown");
}

// True when `path` is `folder` itself or lies below it.
export function isWithin(path: string, folder: string): boolean {
  if (folder === "") return true;
  return path === folder || path.startsWith(`${folder}/`);
}

// The path `path` takes after `from` (itself or an ancestor) became `to`.
export function rebase(path: string, from: string, to: string): string {
  if (path === from) return to;
  if (path.startsWith(`${from}/`)) return to + path.slice(from.length);
  return path;
}

// A name for a new note in `taken`: "未命名.md", then "未命名 2.md", ...
export function freshNoteName(taken: Iterable<string>, base = "未命名"): string {
  const names = new Set(Array.from(taken, (n) => n.toLowerCase()));
  for (let i = 1; ; i++) {
    const candidate = i === 1 ? `${base}.md` : `${base} ${i}.md`;
    if (!names.has(candidate.toLowerCase())) return candidate;
  }
}

// The typed name of a new note, with ".md" added when it has no Markdown extension.
export function noteFileName(typed: string): string {
  const name = typed.trim();
  return isMarkdown(name) ? name : `${name}.md`;
}
