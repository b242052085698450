// Several keywords in the search box: each must occur in a note (its name,
// folder or text), in any order and place. The index answers one phrase at
// a time, so every keyword is asked for, and the notes of the rarest one are
// kept when they hold all the others.
import type { SearchDocument, SearchResponse } from "./wire/vault";

export const KEYWORD_LIMIT = 100;
const MAX_KEYWORDS = 8;

// The query's keywords: split at white space, each once, at most eight.
export function keywordsOf(query: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const word of query.trim().split(/\s+/u)) {
    const key = word.toLowerCase();
    if (word === "" || seen.has(key)) continue;
    seen.add(key);
    out.push(word);
  }
  return out.slice(0, MAX_KEYWORDS);
}

export interface KeywordPorts {
  search(query: string, limit: number): Promise<SearchResponse | null>;
  // The note's text, to look for a keyword its own hits did not list.
  text(doc: SearchDocument): Promise<string>;
  // False once a newer search took over: the rest is not looked at.
  current?(): boolean;
}

function holds(doc: SearchDocument, text: string | null, word: string): boolean {
  const w = word.toLowerCase();
  return doc.name.toLowerCase().includes(w) || doc.parentPath.toLowerCase().includes(w) || (text !== null && text.toLowerCase().includes(w));
}

// The notes holding every keyword, in the order the rarest keyword ranked
// them, each with the hits of every keyword; null when a newer search took over.
export type KeywordResponse = SearchResponse & { atLeast?: boolean };

export async function searchKeywords(query: string, keywords: readonly string[], ports: KeywordPorts, limit = 50): Promise<KeywordResponse | null> {
  // One after another: searches of one lane supersede each other.
  const answered: SearchResponse[] = [];
  for (const k of keywords) {
    const r = await ports.search(k, KEYWORD_LIMIT);
    if (r === null) return null;
    answered.push(r);
  }
  let base = 0;
  answered.forEach((r, i) => {
    if (r.matchedDocuments < answered[base]!.matchedDocuments) base = i;
  });
  const byKeyword = answered.map((r) => new Map(r.documents.map((d) => [d.objectRef.stableId, d])));
  const documents: SearchDocument[] = [];
  for (const doc of answered[base]!.documents) {
    if (ports.current && !ports.current()) return null;
    const id = doc.objectRef.stableId;
    let text: string | null = null;
    let all = true;
    for (let i = 0; i < keywords.length && all; i++) {
      if (i === base || byKeyword[i]!.has(id) || holds(doc, null, keywords[i]!)) continue;
      text ??= await ports.text(doc).catch(() => "");
      all = holds(doc, text, keywords[i]!);
    }
    if (!all) continue;
    const matches = byKeyword.flatMap((m) => m.get(id)?.matches ?? []);
    const total = byKeyword.reduce((n, m) => n + (m.get(id)?.totalMatches ?? 0), 0);
    documents.push({ ...doc, matches, totalMatches: total });
  }
  const truncated = answered[base]!.matchedDocuments > answered[base]!.documents.length;
  return {
    query: query.trim(),
    documents: documents.slice(0, limit),
    indexedDocuments: answered[base]!.indexedDocuments,
    // Exact when the rarest keyword's notes were all seen; a lower bound otherwise.
    matchedDocuments: documents.length,
    indexState: answered.every((r) => r.indexState === "ready") ? "ready" : answered.find((r) => r.indexState !== "ready")!.indexState,
    ...(truncated ? { atLeast: true } : {}),
  };
}
