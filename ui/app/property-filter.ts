// The property filter under the search box: pick a property and, if wanted,
// a value; search results keep only the notes that match, and with no
// search text the matching notes are listed by themselves.
import type { NoteAccess } from "./knowledge-workspace";
import type { SearchDocument, SearchResponse } from "./api";
import { api } from "./api";
import { CommandError } from "./bridge";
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

// One listing covers at most 100 folders and 500 documents of a vault and
// fails past that with one of these: the filter then reads the properties
// of the documents a search found, one by one.
const OVER_LIMIT = ["属性查找目录超过本轮上限，请缩小知识库", "属性查找超过 500 文档上限，请缩小知识库"];
const FRESH_MS = 5000;
// With no search text in a vault too large to list, how many of the notes
// that name the property are read.
const NAMED_LIMIT = 100;

let condition: PropertyCondition | null = null;
// The vault's listing, or null where the vault is too large for one.
let cache: { recentId: string; records: PropertyRecord[] | null; at: number } | null = null;
const each = new Map<string, { record: PropertyRecord; at: number }>();
// The documents the last search showed, whose keys the filter offers in a large vault.
let shown: { recentId: string; ids: string[] } | null = null;

function recordOf(stableId: string, s: Pick<Snapshot, "markdown" | "document">): PropertyRecord {
  return { stableId, values: { ...(s.markdown ? parseFrontMatter(s.markdown) : {}), ...s.document.values } };
}

function overLimit(error: unknown): boolean {
  return error instanceof CommandError && OVER_LIMIT.includes(error.failure.message);
}

async function listing(recentId: string): Promise<PropertyRecord[] | null> {
  if (cache && cache.recentId === recentId && performance.now() - cache.at < FRESH_MS) return cache.records;
  let records: PropertyRecord[] | null;
  try {
    records = (await commands.knowledge_vault_properties_list({ recentId })).map((s) => recordOf(s.stableId, s));
  } catch (error) {
    if (!overLimit(error)) throw error;
    records = null;
  }
  cache = { recentId, records, at: performance.now() };
  return records;
}

async function readOne(recentId: string, stableId: string): Promise<PropertyRecord | null> {
  const key = `${recentId}\u0000${stableId}`;
  const hit = each.get(key);
  if (hit && performance.now() - hit.at < FRESH_MS) return hit.record;
  try {
    const record = recordOf(stableId, await commands.knowledge_vault_properties_read({ recentId, stableId }));
    each.set(key, { record, at: performance.now() });
    return record;
  } catch {
    return null; // gone since the search found it: left out
  }
}

// The properties of `ids`: from the vault's listing, or read one by one.
async function recordsOf(recentId: string, ids: string[]): Promise<PropertyRecord[]> {
  const all = await listing(recentId);
  if (all) return all;
  const out: PropertyRecord[] = [];
  for (let i = 0; i < ids.length; i += 8) {
    for (const record of await Promise.all(ids.slice(i, i + 8).map((id) => readOne(recentId, id)))) if (record) out.push(record);
  }
  return out;
}

export function propertyCondition(): PropertyCondition | null {
  return condition;
}

// Keeps the documents of a search that match the condition.
export async function filterByProperty(notes: Notes, response: SearchResponse): Promise<SearchResponse> {
  const recentId = notes.vault();
  if (!recentId) return response;
  shown = { recentId, ids: response.documents.map((d) => d.objectRef.stableId) };
  if (!condition) return response;
  const ids = matchingIds(await recordsOf(recentId, shown.ids), condition);
  const documents = response.documents.filter((d) => ids.has(d.objectRef.stableId));
  return { ...response, documents, matchedDocuments: documents.length };
}

// With no search text: every note that matches, as search documents. In a
// vault too large to list, the notes that name the key (front matter is
// searchable text) are read, up to NAMED_LIMIT of them.
export async function propertyOnly(notes: Notes): Promise<(SearchResponse & { atLeast?: boolean }) | null> {
  const recentId = notes.vault();
  if (!condition || !recentId) return null;
  const all = await listing(recentId);
  if (!all) {
    const found = await api.search(recentId, condition.key, NAMED_LIMIT, "property-filter");
    if (!found) return null;
    const ids = matchingIds(await recordsOf(recentId, found.documents.map((d) => d.objectRef.stableId)), condition);
    const documents = found.documents.filter((d) => ids.has(d.objectRef.stableId)).map((d) => ({ ...d, totalMatches: 0, matches: [] }));
    return { ...found, documents, matchedDocuments: documents.length, atLeast: found.documents.length >= NAMED_LIMIT };
  }
  const ids = matchingIds(all, condition);
  const docs = (await notes.documents()).filter((n) => n.objectRef && ids.has(n.objectRef.stableId));
  const documents: SearchDocument[] = docs.map((n) => ({ objectRef: n.objectRef!, relPath: n.relPath, parentPath: parentPath(n.relPath), name: baseName(n.relPath), totalMatches: 0, matches: [] }));
  return { query: "", documents, indexedDocuments: documents.length, matchedDocuments: documents.length, indexState: "ready" };
}

export function forgetProperties(): void {
  cache = null;
  each.clear();
  shown = null;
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
      const all = await listing(recentId);
      const found = shown?.recentId === recentId ? shown.ids : [];
      const keys = keysInUse(all ?? (await recordsOf(recentId, found)));
      const keep = key.value;
      const none = all ? "没有笔记设置了属性" : found.length ? "找到的笔记没有属性" : "知识库较大：先搜索，再按属性筛选";
      key.replaceChildren(h("option", { value: "" }, keys.length ? "选择属性…" : none), ...keys.map((k) => h("option", { value: k, selected: k === keep }, k)));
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
