// Find in a document without the DOM: the text of each page as pdf.js
// lays it out in text items, the places a query occurs, and which items of
// a page a hit covers (so the page can mark them).

export interface PageText {
  page: number;
  // The strings of the page's text items, in the order the text layer draws them.
  items: string[];
}

export interface FindHit {
  page: number;
  // Offsets into the page's items joined without separators.
  start: number;
  end: number;
}

// Case and width do not matter to a reader looking for a word: "PDF",
// "pdf" and the full-width "ＰＤＦ" are one query.
export function foldText(text: string): string {
  return text.normalize("NFKC").toLocaleLowerCase();
}

// Every occurrence of the query on every page, pages in order, each page
// left to right. A query of white space alone finds nothing.
export function findHits(pages: PageText[], query: string): FindHit[] {
  const needle = foldText(query.trim());
  if (!needle) return [];
  const hits: FindHit[] = [];
  for (const page of [...pages].sort((a, b) => a.page - b.page)) {
    const hay = foldedJoin(page.items);
    for (let at = hay.text.indexOf(needle); at >= 0; at = hay.text.indexOf(needle, at + needle.length)) {
      hits.push({ page: page.page, start: hay.original[at]!, end: hay.original[at + needle.length - 1]! + 1 });
    }
  }
  return hits;
}

// Folding may change a string's length (NFKC of "㎎" is "mg"): each folded
// character keeps the offset of the character it came from.
function foldedJoin(items: string[]): { text: string; original: number[] } {
  let text = "";
  const original: number[] = [];
  let offset = 0;
  for (const item of items) {
    for (const ch of item) {
      const folded = foldText(ch);
      for (let i = 0; i < folded.length; i++) original.push(offset);
      text += folded;
      offset += ch.length;
    }
  }
  return { text, original };
}

// The items a hit covers, with the part of each that lies inside it.
export function itemsOfHit(items: string[], hit: Pick<FindHit, "start" | "end">): { item: number; from: number; to: number }[] {
  const covered: { item: number; from: number; to: number }[] = [];
  let offset = 0;
  items.forEach((text, item) => {
    const from = Math.max(hit.start, offset);
    const to = Math.min(hit.end, offset + text.length);
    if (from < to) covered.push({ item, from: from - offset, to: to - offset });
    offset += text.length;
  });
  return covered;
}

// The next hit to show after `current` (-1 for none yet), wrapping round.
export function stepHit(count: number, current: number, forward: boolean): number {
  if (count === 0) return -1;
  if (current < 0) return forward ? 0 : count - 1;
  return (current + (forward ? 1 : -1) + count) % count;
}

// What the find bar says about the hits.
export function hitLabel(count: number, current: number): string {
  if (count === 0) return "没有找到";
  return `${current + 1} / ${count}`;
}
