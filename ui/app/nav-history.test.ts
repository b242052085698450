import { NavHistory, type Visit } from "./nav-history";

const v = (id: string): Visit => ({ stableId: id, relPath: `${id}.md` });

function walk(h: NavHistory, steps: (1 | -1)[]): (string | null)[] {
  return steps.map((s) => h.step(s)?.stableId ?? null);
}

describe("back and forward through opened notes", () => {
  it("walks back to the first note and forward again, stopping at each end", () => {
    const h = new NavHistory();
    for (const id of ["a", "b", "c"]) h.visit(v(id));
    expect(walk(h, [-1, -1, -1, 1, 1, 1])).toEqual(["b", "a", null, "b", "c", null]);
  });
  it("drops the forward steps when another note is opened after going back", () => {
    const h = new NavHistory();
    for (const id of ["a", "b", "c"]) h.visit(v(id));
    h.step(-1);
    h.step(-1);
    h.visit(v("d"));
    expect(walk(h, [1, -1, -1])).toEqual([null, "a", null]);
  });
  it("takes a step's own arrival and a reopen as no new step", () => {
    const h = new NavHistory();
    for (const id of ["a", "b"]) h.visit(v(id));
    const back = h.step(-1)!;
    h.visit(back);
    h.visit({ stableId: "a", relPath: "renamed/a.md" });
    expect(h.step(1)?.stableId).toBe("b");
    expect(h.step(-1)).toEqual({ stableId: "a", relPath: "renamed/a.md" });
  });
  it("leaves out a note that is gone, merging the steps it stood between", () => {
    const h = new NavHistory();
    for (const id of ["a", "b", "a", "c"]) h.visit(v(id));
    h.step(-1);
    h.forget("b");
    // a, b, a, c became a, c; the current "a" is the one left.
    expect(walk(h, [-1, 1, 1])).toEqual([null, "c", null]);
  });
});
