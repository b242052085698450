import { describe, expect, it } from "vitest";
import { CanvasModel, parseCanvas, validateCanvas } from "./canvas-model";

const TEMPLATE = '{\n  "nodes": [],\n  "edges": [],\n  "ostrel": {\n    "extensionVersion": 1,\n    "revision": 0\n  }\n}\n';

function counter(): () => string {
  let i = 0;
  return () => `id${++i}`;
}

describe("canvas validation", () => {
  it.each([
    ['{"nodes":[],"edges":[]}', null],
    ['{"nodes":[]}', "malformed"],
    ['{"nodes":[],"edges":{}}', "malformed"],
    ['[1]', "malformed"],
    ["not json", "malformed"],
    ['{"nodes":[{"id":"a","type":"text","x":0,"y":0,"width":1,"height":1}],"edges":[{"id":"a","fromNode":"a","toNode":"a"}]}', "duplicate-id"],
    ['{"nodes":[{"id":"a","type":"text","x":0,"y":0,"width":1,"height":1},{"id":"A","type":"text","x":0,"y":0,"width":0,"height":-1}],"edges":[]}', null],
    ['{"nodes":[{"id":"","type":"text","x":0,"y":0,"width":1,"height":1}],"edges":[]}', "malformed"],
    ['{"nodes":[{"id":"a","type":"text","x":"0","y":0,"width":1,"height":1}],"edges":[]}', "malformed"],
    ['{"nodes":[{"id":"a","type":"text","x":0,"y":0,"height":1}],"edges":[]}', "malformed"],
    ['{"nodes":[{"type":"text"},{"id":"b"}],"edges":[{"id":"b"}]}', "malformed"],
    ['{"nodes":[{"id":"b"}],"edges":[{"id":"b"}]}', "duplicate-id"],
    ['{"nodes":[],"edges":[{"id":"e","fromNode":"ghost","toNode":"x"}]}', null],
    ['{"nodes":[],"edges":[{"id":"e","fromNode":1,"toNode":"x"}]}', "malformed"],
  ])("%s", (text, verdict) => {
    expect(validateCanvas(text)).toBe(verdict);
  });
});

describe("canvas model", () => {
  it("builds three cards and two edges that pass validation and keep unknown keys", () => {
    const m = new CanvasModel(parseCanvas(TEMPLATE), counter());
    const a = m.addText(0, 0, "一");
    const b = m.addText(300, 0, "二");
    const c = m.addReference(0, 200, { id: "s1", kind: "note", title: "n.md", uri: "vault://n.md", source: "vault" }, "n.md");
    expect(m.connect(a.id, b.id)).not.toBeNull();
    expect(m.connect(b.id, c.id)).not.toBeNull();
    const text = m.text();
    expect(validateCanvas(text)).toBeNull();
    const saved = JSON.parse(text);
    expect(saved.nodes).toHaveLength(3);
    expect(saved.edges.map((e: { fromNode: string; toNode: string }) => [e.fromNode, e.toNode])).toEqual([[a.id, b.id], [b.id, c.id]]);
    expect(saved.ostrel).toEqual({ extensionVersion: 1, revision: 1 });
    expect(saved.nodes[2].type).toBe("note");
  });
  it("refuses an edge to itself and a second edge between the same pair", () => {
    const m = new CanvasModel({ nodes: [], edges: [] }, counter());
    const a = m.addText(0, 0);
    const b = m.addText(0, 0);
    expect(m.connect(a.id, a.id)).toBeNull();
    m.connect(a.id, b.id);
    expect(m.connect(b.id, a.id)).toBeNull();
    expect(m.doc.edges).toHaveLength(1);
  });
  it("removing a card takes its edges; undo brings both back, redo removes again", () => {
    const m = new CanvasModel({ nodes: [], edges: [] }, counter());
    const a = m.addText(0, 0);
    const b = m.addText(100, 0);
    const c = m.addText(200, 0);
    m.connect(a.id, b.id);
    m.connect(b.id, c.id);
    const before = JSON.stringify(m.doc);
    m.remove([b.id]);
    expect(m.doc.nodes.map((n) => n.id)).toEqual([a.id, c.id]);
    expect(m.doc.edges).toEqual([]);
    m.undo();
    expect(JSON.stringify(m.doc)).toBe(before);
    m.redo();
    expect(m.doc.edges).toEqual([]);
  });
  it("moving a group moves the cards inside it, not those outside", () => {
    const m = new CanvasModel({ nodes: [], edges: [] }, counter());
    const g = m.addGroup(0, 0, 500, 500);
    const inner = m.addText(10, 10);
    const outer = m.addText(600, 0);
    m.move(g.id, 40, 30);
    expect([m.node(inner.id)!.x, m.node(inner.id)!.y]).toEqual([50, 40]);
    expect([m.node(outer.id)!.x, m.node(outer.id)!.y]).toEqual([600, 0]);
    expect(m.doc.nodes[0]!.id).toBe(g.id);
    m.undo();
    expect(m.node(inner.id)!.x).toBe(10);
  });
  it("resizing keeps a least size and a new edit clears redo", () => {
    const m = new CanvasModel({ nodes: [], edges: [] }, counter());
    const a = m.addText(0, 0);
    m.resize(a.id, 10, 10);
    expect([m.node(a.id)!.width, m.node(a.id)!.height]).toEqual([80, 48]);
    m.undo();
    expect(m.canRedo).toBe(true);
    m.setText(a.id, "新");
    expect(m.canRedo).toBe(false);
  });
  it("keeps keys it does not know", () => {
    const text = '{"nodes":[{"id":"a","type":"text","x":1,"y":2,"width":3,"height":4,"color":"3"}],"edges":[],"extra":{"k":true}}';
    const m = new CanvasModel(parseCanvas(text), counter());
    m.move("a", 5, 5);
    const saved = JSON.parse(m.text());
    expect(saved.extra).toEqual({ k: true });
    expect(saved.nodes[0].color).toBe("3");
  });
  it("a fresh id never repeats one in the document", () => {
    const ids = ["a", "a", "b"];
    const m = new CanvasModel(parseCanvas('{"nodes":[{"id":"a","type":"text","x":0,"y":0,"width":1,"height":1}],"edges":[]}'), () => ids.shift()!);
    expect(m.addText(0, 0).id).toBe("b");
  });
});
