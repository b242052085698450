// The property filter's state, in one owner: the condition that narrows
// search (a property and, if wanted, a value) and the properties read to
// match it. Search reads it; its row under the search box
// (property-filter-row.ts) changes it through choose() and clear(), and
// everyone hears of a change through subscribe().
import type { SearchDocument, SearchResponse, TreeNode } from "./wire/vault";
import { CommandError } from "./bridge";
import { commands } from "./commands";
import { parseFrontMatter } from "./front-matter";
import { PROPERTIES_CHANGED, keysInUse, matchingIds, type PropertyCondition, type PropertyRecord } from "./property-filter-model";
import { baseName, parentPath } from "./paths";
import { walkVaultFiles } from "./vault-walk";
import type { Snapshot } from "./wire/vault";

// The shown vault, as the filter reads it.
interface Notes {
  vault(): string | null;
}

// What changed: the condition (search runs again), or how far reading a
// large vault's properties has come.
export type PropertyFilterChange = "condition" | "progress";

export interface PropertyReadProgress {
  done: number;
  total: number;
}

// One listing covers at most 100 folders and 500 documents of a vault and
// fails past that with one of these: the filter then reads the properties
// of every file of the vault, a few at a time, and keeps each until the
// file changes.
const OVER_LIMIT = ["属性查找目录超过本轮上限，请缩小知识库", "属性查找超过 500 文档上限，请缩小知识库"];
const FRESH_MS = 5000;
const CONCURRENT_READS = 8;

function recordOf(stableId: string, s: Pick<Snapshot, "markdown" | "document">): PropertyRecord {
  return { stableId, values: { ...(s.markdown ? parseFrontMatter(s.markdown) : {}), ...s.document.values } };
}

function overLimit(error: unknown): boolean {
  return error instanceof CommandError && OVER_LIMIT.includes(error.failure.message);
}

function revisionOf(node: TreeNode): string {
  return `${node.modifiedMs ?? ""}:${node.byteSize ?? ""}`;
}

// The condition picked, and the properties read to match it: the vault's
// listing for a few seconds, and per file the record read at its revision.
export class PropertyFilter {
  private condition: PropertyCondition | null = null;
  // The vault's listing, or null where the vault is too large for one.
  private cache: { recentId: string; records: PropertyRecord[] | null; at: number } | null = null;
  // Per file, the record read and the revision of the file it was read at.
  private readonly each = new Map<string, { record: PropertyRecord; revision: string }>();
  // How far reading a large vault's properties is; null before any read.
  private reading: PropertyReadProgress | null = null;
  private readonly listeners: ((change: PropertyFilterChange) => void)[] = [];

  constructor(private readonly notes: Notes) {
    if (typeof window !== "undefined") window.addEventListener(PROPERTIES_CHANGED, () => this.forget());
  }

  get current(): PropertyCondition | null {
    return this.condition;
  }

  get progress(): PropertyReadProgress | null {
    return this.reading;
  }

  // The condition picked: none (null) lets every document through.
  choose(condition: PropertyCondition | null): void {
    this.condition = condition;
    this.emit("condition");
  }

  clear(): void {
    this.choose(null);
  }

  subscribe(listener: (change: PropertyFilterChange) => void): void {
    this.listeners.push(listener);
  }

  private emit(change: PropertyFilterChange): void {
    for (const listener of this.listeners) listener(change);
  }

  forget(): void {
    this.cache = null;
    this.each.clear();
  }

  private async listing(recentId: string): Promise<PropertyRecord[] | null> {
    if (this.cache && this.cache.recentId === recentId && performance.now() - this.cache.at < FRESH_MS) return this.cache.records;
    let records: PropertyRecord[] | null;
    try {
      records = (await commands.knowledge_vault_properties_list({ recentId })).map((s) => recordOf(s.stableId, s));
    } catch (error) {
      if (!overLimit(error)) throw error;
      records = null;
    }
    this.cache = { recentId, records, at: performance.now() };
    return records;
  }

  // `revision` is what the tree knows of the file (time and size); a record
  // read at another revision is read again. Null: the file went away.
  private async readOne(recentId: string, stableId: string, revision: string | null): Promise<PropertyRecord | null> {
    const key = `${recentId}\u0000${stableId}`;
    const hit = this.each.get(key);
    if (hit && revision !== null && hit.revision === revision) return hit.record;
    try {
      const record = recordOf(stableId, await commands.knowledge_vault_properties_read({ recentId, stableId }));
      if (revision !== null) this.each.set(key, { record, revision });
      return record;
    } catch {
      return null; // gone since it was listed: left out
    }
  }

  private async readAll(recentId: string, targets: { stableId: string; revision: string | null }[]): Promise<PropertyRecord[]> {
    const out: PropertyRecord[] = [];
    let done = 0;
    const report = () => {
      this.reading = { done, total: targets.length };
      this.emit("progress");
    };
    let next = 0;
    const worker = async () => {
      while (next < targets.length) {
        const t = targets[next++]!;
        const record = await this.readOne(recentId, t.stableId, t.revision);
        if (record) out.push(record);
        done++;
        if (done % 25 === 0 || done === targets.length) report();
      }
    };
    await Promise.all(Array.from({ length: Math.min(CONCURRENT_READS, targets.length) }, worker));
    report();
    return out;
  }

  // Every file of the vault with its properties: from one listing, or read
  // file by file where the vault is past the listing's bounds.
  private async vaultRecords(recentId: string): Promise<{ records: PropertyRecord[]; files: TreeNode[] | null }> {
    const all = await this.listing(recentId);
    if (all) return { records: all, files: null };
    const files = await walkVaultFiles(recentId, new Map(), Number.POSITIVE_INFINITY);
    return { records: await this.readAll(recentId, files.map((n) => ({ stableId: n.objectRef!.stableId, revision: revisionOf(n) }))), files };
  }

  // The properties of `ids`: from the vault's listing, or read one by one.
  private async recordsOf(recentId: string, ids: string[]): Promise<PropertyRecord[]> {
    const all = await this.listing(recentId);
    if (all) return all;
    return this.readAll(recentId, ids.map((stableId) => ({ stableId, revision: null })));
  }

  // Keeps the documents of a search that match the condition.
  async filter(response: SearchResponse & { atLeast?: boolean }): Promise<SearchResponse & { atLeast?: boolean }> {
    const recentId = this.notes.vault();
    if (!recentId) return response;
    if (!this.condition) return response;
    const ids = matchingIds(await this.recordsOf(recentId, response.documents.map((d) => d.objectRef.stableId)), this.condition);
    const documents = response.documents.filter((d) => ids.has(d.objectRef.stableId));
    // The search returns its best hits only: past them, more notes may match.
    return { ...response, documents, matchedDocuments: documents.length, atLeast: response.atLeast === true || response.matchedDocuments > response.documents.length };
  }

  // With no search text: every file that matches, as search documents,
  // counted over the whole vault.
  async only(): Promise<SearchResponse | null> {
    const recentId = this.notes.vault();
    if (!this.condition || !recentId) return null;
    const wanted = this.condition;
    const { records, files } = await this.vaultRecords(recentId);
    const ids = matchingIds(records, wanted);
    const nodes = (files ?? (await walkVaultFiles(recentId, new Map(), Number.POSITIVE_INFINITY))).filter((n) => n.objectRef && ids.has(n.objectRef.stableId));
    const documents: SearchDocument[] = nodes.map((n) => ({ objectRef: n.objectRef!, relPath: n.relPath, parentPath: parentPath(n.relPath), name: baseName(n.relPath), totalMatches: 0, matches: [] }));
    return { query: "", documents, indexedDocuments: documents.length, matchedDocuments: documents.length, indexState: "ready" };
  }

  // The keys the vault's notes set, the most used first: what the row offers.
  async keys(): Promise<string[] | null> {
    const recentId = this.notes.vault();
    if (!recentId) return null;
    return keysInUse((await this.vaultRecords(recentId)).records);
  }
}
