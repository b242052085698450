import { describe, expect, it } from "vitest";
import { batches, changedNotes, layout, nodeName, type DocumentGraph } from "./graph-model";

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
