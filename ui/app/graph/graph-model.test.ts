import { describe, expect, it } from "vitest";
import { batches, changedNotes, LABEL_HEIGHT, layout, nodeName, type DocumentGraph, type Placed } from "./graph-model";

const graph = (n1: number, n2: number): DocumentGraph => ({
  focus: "a.md", depth: 2, links: [], backlinks: [], edges: [], truncated: false,
  nodes: [
    { id: "a.md", relPath: "a.md", distance: 0, resolved: true },
    ...Array.from({ length: n1 }, (_, i) => ({ id: `b${i}.md`, relPath: `b${i}.md`, distance: 1, resolved: true })),
    ...Array.from({ length: n2 }, (_, i) => ({ id: `c${i}.md`, relPath: `c${i}.md`, distance: 2, resolved: true })),
  ],
});

describe("graph layout", () => {
  it("puts the focus in the middle and every ring at its own radius, no two nodes on one spot", () => {
    for (const [n1, n2] of [[1, 0], [8, 0], [5, 13]]) {
      const placed = layout(graph(n1, n2), 600, 400);
      expect(placed[0]).toMatchObject({ x: 300, y: 200 });
      const radius = (p: { x: number; y: number }) => Math.round(Math.hypot(p.x - 300, p.y - 200));
      const rings = new Map<number, Set<number>>();
      for (const p of placed) (rings.get(p.distance) ?? rings.set(p.distance, new Set()).get(p.distance)!).add(radius(p));
      for (const [, radii] of rings) expect(radii.size).toBe(1);
      const spots = new Set(placed.map((p) => `${Math.round(p.x)},${Math.round(p.y)}`));
      expect(spots.size).toBe(placed.length);
      for (const p of placed) {
        expect(p.x).toBeGreaterThanOrEqual(0);
        expect(p.y).toBeGreaterThanOrEqual(0);
        expect(p.x).toBeLessThanOrEqual(600);
        expect(p.y).toBeLessThanOrEqual(400);
      }
    }
  });

  // Each label as drawn at its widest, on its side of the dot (7 px of dot
  // and 4 of gap); a dot as its own box.
  const boxes = (p: Placed) => {
    const dot = { l: p.x - 7, r: p.x + 7, t: p.y - 7, b: p.y + 7 };
    const w = p.labelWidth;
    const label = p.side === "right" ? { l: p.x + 11, r: p.x + 11 + w, t: p.y - LABEL_HEIGHT / 2, b: p.y + LABEL_HEIGHT / 2 }
      : p.side === "left" ? { l: p.x - 11 - w, r: p.x - 11, t: p.y - LABEL_HEIGHT / 2, b: p.y + LABEL_HEIGHT / 2 }
      : { l: p.x - w / 2, r: p.x + w / 2, t: p.y + 9, b: p.y + 9 + LABEL_HEIGHT };
    return [dot, label];
  };
  const meet = (a: { l: number; r: number; t: number; b: number }, b: typeof a) => a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;
  it.each([[8, 0, 300, 260], [8, 0, 900, 600], [5, 13, 900, 600], [3, 0, 300, 260], [4, 0, 250, 220]])(
    "draws no label over another label or dot, nor past the drawing's edge: %i links and %i further, in %i×%i", (n1, n2, w, h) => {
      const placed = layout(graph(n1, n2), w, h);
      const all = placed.map(boxes);
      for (const [i, [, label]] of all.entries()) {
        expect(label!.l, placed[i]!.id).toBeGreaterThanOrEqual(0);
        expect(label!.r, placed[i]!.id).toBeLessThanOrEqual(w);
        expect(label!.b, placed[i]!.id).toBeLessThanOrEqual(h);
      }
      for (let i = 0; i < all.length; i++)
        for (let j = 0; j < all.length; j++) {
          if (i === j) continue;
          for (const b of all[j]!) expect(meet(all[i]![1]!, b), `${placed[i]!.id} over ${placed[j]!.id}`).toBe(false);
        }
    });

  it("names notes by file name and missing notes by their link text", () => {
    expect(nodeName({ id: "x/Plan.md", relPath: "x/Plan.md", distance: 1, resolved: true })).toBe("Plan");
    expect(nodeName({ id: "unresolved:Idea", relPath: null, distance: 1, resolved: false, label: "Idea" })).toBe("Idea");
  });
});

describe("what the index is sent", () => {
  it("sends new and changed notes and names the ones gone", () => {
    const known = new Map<string, number | null>([["a.md", 1], ["b.md", 2], ["c.md", null]]);
    const { changed, gone } = changedNotes(known, [{ relPath: "a.md", modifiedMs: 1 }, { relPath: "b.md", modifiedMs: 3 }, { relPath: "d.md", modifiedMs: 4 }]);
    expect(changed).toEqual(["b.md", "d.md"]);
    expect(gone).toEqual(["c.md"]);
  });

  it("cuts batches under the limit and keeps every note once", () => {
    const notes = Array.from({ length: 30 }, (_, i) => ({ relPath: `n${i}.md`, text: "x".repeat(i * 10) }));
    notes.push({ relPath: "big.md", text: "y".repeat(5000) });
    const out = batches(notes, 1000);
    expect(out.flat().map((n) => n.relPath)).toEqual(notes.map((n) => n.relPath));
    for (const b of out) expect(b.reduce((s, n) => s + (n.text?.length ?? 0) + n.relPath.length + 32, 0)).toBeLessThanOrEqual(1000 + 32 + 8);
  });
});
