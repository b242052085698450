// [[Wiki links]]: found in the text, resolved to a note of the vault, opened
// or offered to be created.
import { api } from "../api";
import type { SearchDocument, TreeNode } from "../wire/vault";
import { failureText } from "../app-common";
import { confirmDialog, notify } from "../dom";
import { commands } from "../commands";
import { linkTarget } from "../md-links";
import { baseName, isMarkdown, joinPath, noteFileName, parentPath, stem } from "../paths";
import { openLinkedFile, openLinkedVaultFile } from "../reader-opening";

// What following a link needs of the workspace.
export interface LinkHost {
  vault(): string | null;
  // The folder of the open note, where a new note from a bare name goes.
  noteFolder(): string;
  documents(): Promise<TreeNode[]>;
  open(doc: SearchDocument): Promise<void>;
  // A note was made for a link that had none.
  created(): Promise<void>;
}

const WIKI = /\[\[([^\[\]\n|#]+)(#[^\[\]\n|]*)?(\|[^\[\]\n]*)?\]\]/g;

export function wikiTargets(text: string): string[] {
  return Array.from(text.matchAll(WIKI), (m) => m[1]!.trim());
}

// The link under an offset of a line, if any.
export function wikiAt(line: string, column: number): string | null {
  for (const m of line.matchAll(WIKI)) {
    if (column >= m.index! && column <= m.index! + m[0].length) return m[1]!.trim();
  }
  return null;
}

const norm = (p: string) => (isMarkdown(p) ? p.slice(0, p.lastIndexOf(".")) : p).toLowerCase();

// A path-like target matches the path; a bare name matches any note of that
// name, the one nearest the vault's top first.
export function resolveLink(target: string, paths: string[]): string | null {
  const want = norm(target.replace(/^\/+/, ""));
  const byPath = paths.find((p) => norm(p) === want);
  if (byPath) return byPath;
  if (want.includes("/")) return null;
  const named = paths.filter((p) => norm(baseName(p)) === want);
  named.sort((x, y) => x.split("/").length - y.split("/").length || x.localeCompare(y));
  return named[0] ?? null;
}

export async function openLink(host: LinkHost, target: string): Promise<void> {
  const recentId = host.vault();
  if (!recentId) return;
  const docs = await host.documents();
  const hit = resolveLink(target, docs.map((d) => d.relPath));
  const node = hit ? docs.find((d) => d.relPath === hit) : undefined;
  if (node?.objectRef) {
    await host.open({ objectRef: node.objectRef, relPath: node.relPath, parentPath: parentPath(node.relPath), name: node.name, totalMatches: 0, matches: [] });
    return;
  }
  const folder = target.includes("/") ? parentPath(target) : host.noteFolder();
  const relPath = joinPath(folder, noteFileName(target.includes("/") ? baseName(target) : target));
  const ok = await confirmDialog("笔记还不存在", `没有找到“${target}”。要新建“${stem(baseName(relPath))}”吗？`, "新建笔记");
  if (!ok || host.vault() !== recentId) return;
  try {
    const receipt = await api.create(recentId, relPath, "");
    await host.created();
    await host.open({ objectRef: receipt.objectRef, relPath: receipt.relPath, parentPath: parentPath(receipt.relPath), name: baseName(receipt.relPath), totalMatches: 0, matches: [] });
  } catch (error) {
    notify(failureText(error), "error", "无法新建笔记");
  }
}

// A Markdown link followed: a web page in the browser, a document in the
// reader (a file of the computer, or of the vault: beside the note first,
// then from the vault's top), a note in the editor.
export async function followHref(host: LinkHost, href: string): Promise<void> {
  const target = linkTarget(href);
  if (!target) return;
  if (target.kind === "web") {
    try {
      await commands.open_external_url({ url: target.url });
    } catch (error) {
      notify(failureText(error), "error", "无法打开链接");
    }
    return;
  }
  if (target.kind === "file") {
    await openLinkedFile(target.path, target.page);
    return;
  }
  if (isMarkdown(target.relPath)) {
    await openLink(host, target.relPath.includes("/") ? target.relPath : joinPath(host.noteFolder(), target.relPath));
    return;
  }
  const recentId = host.vault();
  if (!recentId) return;
  const near = joinPath(host.noteFolder(), target.relPath);
  for (const relPath of near === target.relPath ? [near] : [near, target.relPath]) {
    if (await openLinkedVaultFile(recentId, relPath, target.page)) return;
  }
  notify(`知识库中没有“${target.relPath}”。它可能已被移动或删除；请在文件树中找到它后重新插入链接。`, "error", "无法打开链接");
}

// Preview HTML: the text of [[links]] becomes a link that opens the note;
// a click on another link goes to `onHref` (the page itself never follows it).
export function linkifyPreview(root: HTMLElement, onOpen: (target: string) => void, onHref: (href: string) => void = () => {}): void {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const hits: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if ((n as Text).data.includes("[[") && !(n.parentElement?.closest("code, pre, a"))) hits.push(n as Text);
  }
  for (const node of hits) {
    const frag = document.createDocumentFragment();
    let last = 0;
    for (const m of node.data.matchAll(WIKI)) {
      frag.append(node.data.slice(last, m.index));
      const a = document.createElement("a");
      a.className = "wikilink";
      a.href = "#";
      a.dataset.target = m[1]!.trim();
      a.textContent = m[3] ? m[3].slice(1) : m[1]!.trim();
      frag.append(a);
      last = m.index! + m[0].length;
    }
    frag.append(node.data.slice(last));
    node.replaceWith(frag);
  }
  root.onclick = (e) => {
    const a = (e.target as HTMLElement).closest("a") as HTMLElement | null;
    if (!a) return;
    e.preventDefault();
    if (a.classList.contains("wikilink")) onOpen(a.dataset.target!);
    else if (a.getAttribute("href")) onHref(a.getAttribute("href")!);
  };
}
