import { describe, expect, it } from "vitest";
import { anchor, toPlane, zoomAt } from "./canvas-view";
import { indexAt, offsets } from "./grid";

describe("board geometry", () => {
  it("zooming keeps the point under the pointer in place and stays in bounds", () => {
    const v = { x: 100, y: 50, zoom: 1 };
    const before = toPlane(v, 300, 200);
    const z = zoomAt(v, 300, 200, 2);
    expect(z.zoom).toBe(2);
    expect(toPlane(z, 300, 200)).toEqual(before);
    expect(zoomAt(v, 0, 0, 100).zoom).toBe(3);
    expect(zoomAt(v, 0, 0, 0.001).zoom).toBe(0.2);
  });
  it("an edge meets the side of a card that faces the other card", () => {
    const n = { id: "a", type: "text", x: 0, y: 0, width: 200, height: 100 };
    expect(anchor(n, { x: 1000, y: 50 })).toEqual({ x: 200, y: 50 });
    expect(anchor(n, { x: -1000, y: 60 })).toEqual({ x: 0, y: 50 });
    expect(anchor(n, { x: 100, y: 900 })).toEqual({ x: 100, y: 100 });
    expect(anchor(n, { x: 100, y: -900 })).toEqual({ x: 100, y: 0 });
  });
});

describe("grid positions", () => {
  it("finds the row or column under a position", () => {
    const offs = offsets(4, (i) => [20, 40, 10, 30][i]!);
    expect(offs).toEqual([0, 20, 60, 70, 100]);
    expect([0, 19, 20, 59, 60, 69, 70, 99, 500].map((p) => indexAt(offs, p))).toEqual([0, 0, 1, 1, 2, 2, 3, 3, 3]);
    expect(indexAt([0], 10)).toBe(0);
  });
});
