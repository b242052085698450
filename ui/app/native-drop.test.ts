import { followNativeDrag, NATIVE_DROP_EVENT, routeNativeDrop } from "./native-drop";

// The page at a point: a drop zone (the agent's input) left of x = 100, the
// rest of the page beside it.
class FakeZone extends EventTarget {
  classes = new Set<string>();
  classList = { add: (c: string) => this.classes.add(c), remove: (c: string) => this.classes.delete(c) };
}
const zone = new FakeZone();
const inside = { closest: () => zone };
const outside = { closest: () => null };
const hitAt = (x: number) => (x < 100 ? inside : outside);
const taken: string[][] = [];
zone.addEventListener(NATIVE_DROP_EVENT, (e) => taken.push((e as CustomEvent<string[]>).detail));

describe("files dragged from another program", () => {
  it("show the drag on the zone under it only", () => {
    followNativeDrag({ kind: "over", x: 500, y: 10 }, hitAt);
    expect(zone.classes.has("drop-here")).toBe(false);
    followNativeDrag({ kind: "over", x: 50, y: 10 }, hitAt);
    expect(zone.classes.has("drop-here")).toBe(true);
    followNativeDrag({ kind: "leave" }, hitAt);
    expect(zone.classes.has("drop-here")).toBe(false);
  });

  it.each([
    ["on the zone go to the zone", { paths: ["/a.md"], x: 50, y: 10 }, [["/a.md"]], []],
    ["elsewhere go to the reader", { paths: ["/b.pdf"], x: 500, y: 10 }, [], [["/b.pdf"]]],
    ["without a point go to the reader", { paths: ["/c.pdf"] }, [], [["/c.pdf"]]],
    ["none go nowhere", { paths: [], x: 50, y: 10 }, [], []],
  ])("dropped %s", (_name, drop, toZone, toReader) => {
    taken.length = 0;
    followNativeDrag({ kind: "over", x: 50, y: 10 }, hitAt);
    const opened: string[][] = [];
    routeNativeDrop(drop, (paths) => opened.push(paths), hitAt);
    expect(taken).toEqual(toZone);
    expect(opened).toEqual(toReader);
    expect(zone.classes.has("drop-here")).toBe(false);
  });
});
