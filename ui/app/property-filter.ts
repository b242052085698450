// The property filter under the search box: pick a property and, if wanted,
// a value; search results keep only the notes that match, and with no
// search text the matching notes are listed by themselves.
import type { NoteAccess } from "./knowledge-workspace";
import type { SearchDocument, SearchResponse } from "./api";
import { commands } from "./commands";
import "./property-filter.css";
import { h } from "./dom";
import { errorSentence } from "./errors";
import { parseFrontMatter } from "./panels/properties";
import { keysInUse, matchingIds, type PropertyCondition, type PropertyRecord } from "./property-filter-model";
import { baseName, parentPath } from "./paths";

export interface Snapshot {
  stableId: string;
  markdown?: string | null;
  document: { values: Record<string, unknown> };
}

// The shown vault and its notes, as the filter reads them.
type Notes = Pick<NoteAccess, "vault" | "documents">;

let condition: PropertyCondition | null = null;
let cache: { recentId: string; records: PropertyRecord[]; at: number } | null = null;
const FRESH_MS = 5000;

async function records(recentId: string): Promise<PropertyRecord[]> {
  if (cache && cache.recentId === recentId && performance.now() - cache.at < FRESH_MS) return cache.records;
  const list = await commands.knowledge_vault_properties_list({ recentId });
  const out = list.map((s) => ({ stableId: s.stableId, values: { ...(s.markdown ? parseFrontMatter(s.markdown) : {}), ...s.document.values } }));
  cache = { recentId, records: out, at: performance.now() };
  return out;
}

export function propertyCondition(): PropertyCondition | null {
  return condition;
}

// Keeps the documents of a search that match the condition.
export async function filterByProperty(notes: Notes, response: SearchResponse): Promise<SearchResponse> {
  const recentId = notes.vault();
  if (!condition || !recentId) return response;
  const ids = matchingIds(await records(recentId), condition);
  const documents = response.documents.filter((d) => ids.has(d.objectRef.stableId));
  return { ...response, documents, matchedDocuments: documents.length };
}

// With no search text: every note that matches, as search documents.
export async function propertyOnly(notes: Notes): Promise<SearchResponse | null> {
  const recentId = notes.vault();
  if (!condition || !recentId) return null;
  const ids = matchingIds(await records(recentId), condition);
  const docs = (await notes.documents()).filter((n) => n.objectRef && ids.has(n.objectRef.stableId));
  const documents: SearchDocument[] = docs.map((n) => ({ objectRef: n.objectRef!, relPath: n.relPath, parentPath: parentPath(n.relPath), name: baseName(n.relPath), totalMatches: 0, matches: [] }));
  return { query: "", documents, indexedDocuments: documents.length, matchedDocuments: documents.length, indexState: "ready" };
}

export function forgetProperties(): void {
  cache = null;
}

// The filter's row, shown under the search box when asked for.
export function mountPropertyFilter(notes: Notes, host: Element, rerun: () => void): HTMLElement {
  const key = h("select", { id: "property-filter-key", class: "prop-filter-key", "aria-label": "属性" }) as HTMLSelectElement;
  const value = h("input", { id: "property-filter-value", class: "text-input prop-filter-value", type: "search", placeholder: "值（可不填）", "aria-label": "属性的值" }) as HTMLInputElement;
  const problem = h("p", { class: "prop-filter-problem muted", role: "status", hidden: true });
  const row = h("div", { id: "property-filter", class: "prop-filter", hidden: true }, key, value,
    h("button", { id: "property-filter-clear", class: "icon-btn", title: "清除属性筛选", onclick: () => close() }, "×"), problem);
  const apply = () => {
    condition = key.value ? { key: key.value, value: value.value } : null;
    toggle.classList.toggle("active", condition !== null);
    rerun();
  };
  const close = () => {
    row.hidden = true;
    condition = null;
    toggle.classList.remove("active");
    rerun();
  };
  const open = async () => {
    if (!row.hidden) return close();
    row.hidden = false;
    problem.hidden = true;
    const recentId = notes.vault();
    if (!recentId) return;
    try {
      const keys = keysInUse(await records(recentId));
      const keep = key.value;
      key.replaceChildren(h("option", { value: "" }, keys.length ? "选择属性…" : "没有笔记设置了属性"), ...keys.map((k) => h("option", { value: k, selected: k === keep }, k)));
      key.focus();
    } catch (error) {
      problem.textContent = errorSentence(error);
      problem.hidden = false;
    }
  };
  key.addEventListener("change", apply);
  let timer: ReturnType<typeof setTimeout> | null = null;
  value.addEventListener("input", () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(apply, 200);
  });
  const toggle = h("button", { id: "property-filter-toggle", class: "icon-btn prop-filter-toggle", title: "按属性筛选", "aria-label": "按属性筛选", onclick: () => void open() }, "属性");
  host.append(toggle);
  host.after(row);
  return row;
}
