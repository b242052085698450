import { api } from "./api";
import type { SearchDocument, SearchMatch, TreeNode } from "./wire/vault";
import { mountPicker } from "./picker";
import { clear, dialog, h, withProgress } from "./dom";
import { rankPaths } from "./fuzzy";
import { searchableQuery } from "./highlight";
import { keywordsOf, searchKeywords } from "./keyword-search";
import { baseName, isMarkdown, parentPath, stem } from "./paths";
import { SEARCH_DEBOUNCE_MS, failureText, highlighted, shownName, type TextJump } from "./app-common";
import type { EditorSession } from "./editor-session";
import type { NoteAccess } from "./note-access";
import { isEditorFile } from "./editors/choice";
import { tabLabel } from "./tabs";
import type { TreeListing } from "./file-tree";
import type { PropertyFilter } from "./property-filter";

// The search box and its results, shown in the tree's place while a search runs.
export class SearchBox {
  readonly input: HTMLInputElement = h("input", { id: "search-input", class: "search-input", type: "search", placeholder: "搜索", "aria-label": "搜索笔记", spellcheck: "false", autocomplete: "off" });
  readonly results: HTMLElement = h("div", { id: "search-results", class: "results", hidden: true });
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<() => void>();

  // The results take the tree's place while a search runs.
  constructor(private readonly tree: HTMLElement) {}

  get showing(): boolean {
    return !this.results.hidden;
  }

  // Its subscribers hear when the results take the tree's place or give it back.
  showResults(shown: boolean): void {
    const was = this.showing;
    this.results.hidden = !shown;
    this.tree.hidden = shown;
    if (was !== shown) for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Typing runs one search once it pauses.
  later(run: () => void): void {
    this.cancel();
    this.timer = setTimeout(run, SEARCH_DEBOUNCE_MS);
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
  }
}

// What the search reads (the open note, the notes a property narrows) and
// the steps in the tree and the editor a hit leads to.
export interface SearchHost extends TreeListing {
  readonly search: SearchBox;
  readonly notes: NoteAccess;
  readonly propertyFilter: Pick<PropertyFilter, "current" | "filter" | "only">;
  readonly session: Pick<EditorSession, "doc" | "editor">;
  openNote(stableId: string, relPath: string, jump?: TextJump): Promise<void>;
  activate(node: TreeNode): Promise<void>;
}

export function onSearchInput(app: SearchHost): void {
  app.search.cancel();
  const raw = app.search.input.value;
  if (raw.trim() === "") {
    if (app.propertyFilter.current) app.search.later(() => void runSearch(app, raw));
    else clearSearch(app);
    return;
  }
  app.search.later(() => void runSearch(app, raw));
}

export function clearSearch(app: Pick<SearchHost, "search">): void {
  app.search.input.value = "";
  app.search.showResults(false);
  clear(app.search.results);
}

export async function runSearch(app: SearchHost, raw: string): Promise<void> {
  if (!app.vaults.current) return;
  const query = raw.trim() === "" && app.propertyFilter.current ? "" : searchableQuery(raw);
  if (query === null) return;
  const recentId = app.vaults.current.recentId;
  const keywords = keywordsOf(query);
  let response;
  try {
    response = query === "" ? await app.propertyFilter.only() : keywords.length > 1
      ? await searchKeywords(query, keywords, { search: (k, limit) => api.search(recentId, k, limit), text: async (d) => (await api.read(recentId, d.objectRef.stableId)).text, current: () => app.search.input.value === raw })
      : await api.search(recentId, query, app.propertyFilter.current ? 100 : 50);
    if (response && query !== "") response = await app.propertyFilter.filter(response);
  } catch (error) {
    if (app.search.input.value !== raw) return;
    clear(app.search.results);
    app.search.results.append(h("div", { class: "results-empty" }, failureText(error)));
    app.search.showResults(true);
    return;
  }
  if (response === null || app.search.input.value !== raw) return; // a newer search took over
  clear(app.search.results);
  app.search.showResults(true);
  const summary = summaryOf(response);
  app.search.results.append(h("div", { class: "results-summary" }, summary, response.indexState !== "ready" ? h("span", { class: "muted" }, "（索引仍在更新）") : null));
  for (const doc of response.documents) app.search.results.append(resultItem(app, doc));
}

export function resultItem(app: SearchHost, doc: SearchDocument): HTMLElement {
  const nameMatch = doc.matches.find((m) => m.highlight.target === "name");
  const pathMatch = doc.matches.find((m) => m.highlight.target === "path");
  const item = h("div", { class: "result", "data-path": doc.relPath },
    h("button", { class: "result-title", onclick: () => void openHit(app, doc, null) },
      nameMatch ? highlighted(shownName(doc.name), nameMatch.highlight.start, nameMatch.highlight.end) : shownName(doc.name),
      doc.parentPath ? h("span", { class: "result-path" }, pathMatch ? highlighted(doc.parentPath, pathMatch.highlight.start, pathMatch.highlight.end) : doc.parentPath) : null));
  const content = doc.matches.filter((m) => m.matchKind === "content").slice(0, 3);
  for (const m of content) {
    item.append(h("button", { class: "result-snippet", onclick: () => void openHit(app, doc, m) },
      highlighted(m.snippet, m.highlight.start, m.highlight.end), m.line ? h("span", { class: "result-line" }, `第 ${m.line} 行`) : null));
  }
  if (doc.totalMatches > content.length + (nameMatch ? 1 : 0) + (pathMatch ? 1 : 0)) {
    item.append(h("div", { class: "result-more" }, `共 ${doc.totalMatches} 处`));
  }
  return item;
}

// The place in the text a content hit points at; names and paths open the note at its top.
export function jumpOf(match: SearchMatch | null): TextJump | undefined {
  return match && match.line !== null && match.column !== null
    ? { line: match.line, column: match.column, length: match.highlight.end - match.highlight.start }
    : undefined;
}

export function summaryOf(response: { documents: unknown[]; matchedDocuments: number; atLeast?: boolean }): string {
  if (response.documents.length === 0) return "没有找到结果";
  return response.atLeast ? `至少 ${response.matchedDocuments} 篇笔记` : `${response.matchedDocuments} 篇笔记`;
}

export async function openHit(app: SearchHost, doc: SearchDocument, match: SearchMatch | null): Promise<void> {
  const jump = jumpOf(match);
  await app.tree.reveal(parentPath(doc.relPath));
  // A PDF, a Word document or another file that is not a note opens as it
  // does from the tree (in the reader), never as text in the editor.
  if (!isMarkdown(doc.name) && !isEditorFile(doc.name)) {
    await app.activate({ relPath: doc.relPath, name: doc.name, directory: false, symlink: false, objectRef: doc.objectRef });
    return;
  }
  await app.openNote(doc.objectRef.stableId, doc.relPath, jump);
}

export function onSearchKey(app: SearchHost, e: KeyboardEvent): void {
  if (e.key === "Escape") {
    e.preventDefault();
    clearSearch(app);
    app.session.editor?.focus();
  } else if (e.key === "Enter") {
    (app.search.results.querySelector(".result-snippet, .result-title") as HTMLElement | null)?.click();
  } else if (e.key === "ArrowDown") {
    e.preventDefault();
    (app.search.results.querySelector("button") as HTMLElement | null)?.focus();
  }
}

export function focusSearch(app: Pick<SearchHost, "search">): void {
  app.search.input.focus();
  app.search.input.select();
}



export async function quickSwitch(app: SearchHost): Promise<void> {
  if (!app.vaults.current || document.getElementById("quick-switch")) return;
  const input = h("input", { class: "text-input", id: "quick-input", type: "text", placeholder: "输入笔记或文件的名称…", spellcheck: "false", autocomplete: "off" });
  const list = h("div", { class: "quick-list", role: "listbox" });
  const body = h("div", { class: "quick" }, input, list);
  const d = dialog<string>("快速切换", body, [], { id: "quick-switch" });
  d.root.classList.add("dialog-quick");
  // Keys typed while the files are gathered land in the field.
  input.focus();
  const docs = await withProgress("正在收集笔记和文件…", () => app.tree.collectFiles());
  const byPath = new Map(docs.map((n) => [n.relPath, n]));
  mountPicker(input, list, {
    rows: (query) => (query.trim() === "" ? docs.slice(0, 50).map((n) => n.relPath) : rankPaths(query, [...byPath.keys()])),
    draw: (p, active) => h("div", { class: `quick-item${active ? " active" : ""}`, role: "option", "data-path": p }, h("span", { class: "quick-name" }, tabLabel(p)), h("span", { class: "quick-path" }, parentPath(p))),
    empty: () => h("div", { class: "results-empty" }, "没有匹配的笔记或文件"),
    take: (p) => d.close(p),
  });
  input.focus();
  const picked = await d.done;
  if (!picked) return;
  const node = byPath.get(picked);
  if (node && !isMarkdown(node.name)) {
    await app.tree.reveal(parentPath(node.relPath));
    await app.activate(node);
  } else if (node?.objectRef) await openHit(app, { objectRef: node.objectRef, relPath: node.relPath, parentPath: parentPath(node.relPath), name: node.name, totalMatches: 0, matches: [] }, null);
}
