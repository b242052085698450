import type { SearchDocument, SearchResponse } from "./wire/vault";
import { keywordsOf, searchKeywords } from "./keyword-search";

const note = (id: string, name: string, body: string, parentPath = "") => ({ id, name, body, parentPath });
const vault = [
  note("1", "复盘 周一.md", "今天遛 dog"),
  note("2", "复盘 周二.md", "没有别的"),
  note("3", "散步.md", "复盘：带 Dog 出门"),
  note("4", "dog 日记.md", "x", "复盘"),
  note("5", "无关.md", "cat"),
];

// The index as the command answers: one phrase, name, folder or body, at most `limit`.
function phraseSearch(calls: string[], limit = 100, reversed = "") {
  return async (q: string, max: number): Promise<SearchResponse> => {
    calls.push(q);
    const ranked = q === reversed ? [...vault].reverse() : vault;
    const hits = ranked.filter((n) => [n.name, n.parentPath, n.body].some((f) => f.toLowerCase().includes(q.toLowerCase())));
    const documents: SearchDocument[] = hits.slice(0, Math.min(max, limit)).map((n) => ({
      objectRef: { stableId: n.id }, relPath: n.name, parentPath: n.parentPath, name: n.name, totalMatches: 1,
      matches: [{ matchKind: "content", snippet: `${q} in ${n.id}`, line: 1, column: 1, highlight: { target: "snippet", start: 0, end: q.length } }],
    }));
    return { query: q, documents, indexedDocuments: vault.length, matchedDocuments: hits.length, indexState: "ready" };
  };
}

describe("several keywords", () => {
  it.each([
    ["复盘 dog", ["复盘", "dog"]],
    ["  a   b a ", ["a", "b"]],
    ["Dog dog", ["Dog"]],
    ["一词", ["一词"]],
  ])("%j has the keywords %j", (q, want) => {
    expect(keywordsOf(q)).toEqual(want);
  });

  it("finds the notes holding every keyword, anywhere and in any order", async () => {
    const calls: string[] = [];
    const r = await searchKeywords("复盘 dog", ["复盘", "dog"], { search: phraseSearch(calls), text: async (d) => vault.find((n) => n.id === d.objectRef.stableId)!.body });
    expect(r!.documents.map((d) => d.objectRef.stableId).sort()).toEqual(["1", "3", "4"]);
    expect(r!.matchedDocuments).toBe(3);
    expect(r!.documents.find((d) => d.objectRef.stableId === "1")!.matches.map((m) => m.snippet)).toEqual(["复盘 in 1", "dog in 1"]);
    expect(calls).toEqual(["复盘", "dog"]);
  });

  it("reads a note's text when another keyword's answer was cut before it", async () => {
    const read: string[] = [];
    const r = await searchKeywords("复盘 dog", ["复盘", "dog"], {
      search: phraseSearch([], 1, "dog"),
      text: async (d) => {
        read.push(d.objectRef.stableId);
        return vault.find((n) => n.id === d.objectRef.stableId)!.body;
      },
    });
    // Each keyword lists one note: "dog" (the rarer) lists 4, which "复盘"
    // did not list; its folder holds 复盘, so nothing needs reading.
    expect(r!.documents.map((d) => d.objectRef.stableId)).toEqual(["4"]);
    expect(r!.atLeast).toBe(true);
    expect(read).toEqual([]);
    const viaText = await searchKeywords("dog 出门", ["dog", "出门"], {
      search: phraseSearch([], 1),
      text: async (d) => {
        read.push(d.objectRef.stableId);
        return vault.find((n) => n.id === d.objectRef.stableId)!.body;
      },
    });
    // "出门" is rarer and lists 3, "dog" lists 1 only: 3's text is read for "dog".
    expect(viaText!.documents.map((d) => d.objectRef.stableId)).toEqual(["3"]);
    expect(read).toEqual(["3"]);
  });

  it("gives nothing once a newer search took over", async () => {
    const superseded = async () => null;
    expect(await searchKeywords("a b", ["a", "b"], { search: superseded, text: async () => "" })).toBeNull();
    expect(await searchKeywords("复盘 dog", ["复盘", "dog"], { search: phraseSearch([]), text: async () => "", current: () => false })).toBeNull();
  });
});
