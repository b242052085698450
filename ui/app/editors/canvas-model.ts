// A canvas document as the board edits it: cards (text, note, file), groups
// and the edges between them, with every change undoable. Keys the board
// does not know, on the document and on each element, travel through
// unchanged, so a file written elsewhere keeps what it had.
import type { CanvasReference } from "../wire/file-editors";

export interface CanvasNode {
  id: string;
  type: string;
  x: number;
  y: number;
  width: number;
  height: number;
  text?: string;
  label?: string;
  file?: string;
  reference?: CanvasReference;
  [key: string]: unknown;
}

export interface CanvasEdge {
  id: string;
  fromNode: string;
  toNode: string;
  [key: string]: unknown;
}

export interface CanvasDocument {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  [key: string]: unknown;
}

export const MIN_CARD = { width: 80, height: 48 };
const UNDO_LIMIT = 200;

// Why a candidate may not be saved, in the order the desktop checks it:
// ids over nodes then edges, then each node's geometry, then each edge's ends.
export function validateCanvas(text: string): "duplicate-id" | "malformed" | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return "malformed";
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return "malformed";
  const { nodes, edges } = value as Record<string, unknown>;
  if (!Array.isArray(nodes) || !Array.isArray(edges)) return "malformed";
  const seen = new Set<string>();
  for (const el of [...nodes, ...edges]) {
    const id = el && typeof el === "object" ? (el as Record<string, unknown>).id : undefined;
    if (typeof id !== "string" || id.length === 0) return "malformed";
    if (seen.has(id)) return "duplicate-id";
    seen.add(id);
  }
  const finite = (v: unknown) => typeof v === "number" && Number.isFinite(v);
  for (const n of nodes as Record<string, unknown>[]) {
    if (typeof n.type !== "string") return "malformed";
    if (![n.x, n.y, n.width, n.height].every(finite)) return "malformed";
  }
  for (const e of edges as Record<string, unknown>[]) {
    if (typeof e.fromNode !== "string" || typeof e.toNode !== "string") return "malformed";
  }
  return null;
}

export function parseCanvas(text: string): CanvasDocument {
  if (text.trim() === "") return { nodes: [], edges: [] };
  if (validateCanvas(text) !== null) throw new Error("canvas_malformed");
  return JSON.parse(text) as CanvasDocument;
}

export function serializeCanvas(doc: CanvasDocument): string {
  return `${JSON.stringify(doc, null, 2)}\n`;
}

function randomId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// A node lies in a group when its whole box is inside the group's box.
export function inside(node: CanvasNode, group: CanvasNode): boolean {
  return node.id !== group.id && node.x >= group.x && node.y >= group.y &&
    node.x + node.width <= group.x + group.width && node.y + node.height <= group.y + group.height;
}

export class CanvasModel {
  doc: CanvasDocument;
  private undoStack: string[] = [];
  private redoStack: string[] = [];
  private readonly makeId: () => string;

  constructor(doc: CanvasDocument, makeId: () => string = randomId) {
    this.doc = doc;
    this.makeId = makeId;
  }

  get canUndo(): boolean {
    return this.undoStack.length > 0;
  }
  get canRedo(): boolean {
    return this.redoStack.length > 0;
  }

  node(id: string): CanvasNode | undefined {
    return this.doc.nodes.find((n) => n.id === id);
  }

  // Every change goes through here: the state before it is kept for undo.
  private change(apply: () => void): void {
    this.undoStack.push(JSON.stringify(this.doc));
    if (this.undoStack.length > UNDO_LIMIT) this.undoStack.shift();
    this.redoStack = [];
    apply();
  }

  undo(): boolean {
    const before = this.undoStack.pop();
    if (before === undefined) return false;
    this.redoStack.push(JSON.stringify(this.doc));
    this.doc = JSON.parse(before) as CanvasDocument;
    return true;
  }

  redo(): boolean {
    const after = this.redoStack.pop();
    if (after === undefined) return false;
    this.undoStack.push(JSON.stringify(this.doc));
    this.doc = JSON.parse(after) as CanvasDocument;
    return true;
  }

  private freshId(): string {
    const taken = new Set([...this.doc.nodes.map((n) => n.id), ...this.doc.edges.map((e) => e.id)]);
    for (;;) {
      const id = this.makeId();
      if (!taken.has(id)) return id;
    }
  }

  addText(x: number, y: number, text = ""): CanvasNode {
    return this.add({ type: "text", x, y, width: 240, height: 120, text });
  }

  addGroup(x: number, y: number, width: number, height: number, label = "分组"): CanvasNode {
    return this.add({ type: "group", x, y, width, height, label });
  }

  // A card for a vault document; notes and other files differ only in kind.
  addReference(x: number, y: number, reference: CanvasReference, relPath: string): CanvasNode {
    const type = reference.kind === "note" ? "note" : "file";
    return this.add({ type, x, y, width: 260, height: reference.kind === "note" ? 160 : 72, file: relPath, reference });
  }

  private add(fields: Omit<CanvasNode, "id">): CanvasNode {
    const node = { id: this.freshId(), ...fields } as CanvasNode;
    this.change(() => {
      // Groups lie under the cards: they go first.
      if (node.type === "group") this.doc.nodes.unshift(node);
      else this.doc.nodes.push(node);
    });
    return node;
  }

  // Moving a group takes the cards inside it along.
  move(id: string, dx: number, dy: number): void {
    const node = this.node(id);
    if (!node || (dx === 0 && dy === 0)) return;
    const moving = node.type === "group" ? [node, ...this.doc.nodes.filter((n) => inside(n, node))] : [node];
    this.change(() => {
      for (const n of moving) {
        n.x = Math.round(n.x + dx);
        n.y = Math.round(n.y + dy);
      }
    });
  }

  resize(id: string, width: number, height: number): void {
    const node = this.node(id);
    if (!node) return;
    const w = Math.round(Math.max(MIN_CARD.width, width));
    const hgt = Math.round(Math.max(MIN_CARD.height, height));
    if (w === node.width && hgt === node.height) return;
    this.change(() => {
      node.width = w;
      node.height = hgt;
    });
  }

  setText(id: string, text: string): void {
    const node = this.node(id);
    if (!node) return;
    const key = node.type === "group" ? "label" : "text";
    if (node[key] === text) return;
    this.change(() => {
      node[key] = text;
    });
  }

  // One edge between two cards; a second one between the same pair, or an
  // edge from a card to itself, is not made.
  connect(fromNode: string, toNode: string): CanvasEdge | null {
    if (fromNode === toNode || !this.node(fromNode) || !this.node(toNode)) return null;
    if (this.doc.edges.some((e) => (e.fromNode === fromNode && e.toNode === toNode) || (e.fromNode === toNode && e.toNode === fromNode))) return null;
    const edge: CanvasEdge = { id: this.freshId(), fromNode, toNode };
    this.change(() => this.doc.edges.push(edge));
    return edge;
  }

  // Removing a card removes its edges too.
  remove(ids: string[]): void {
    const gone = new Set(ids.filter((id) => this.node(id) || this.doc.edges.some((e) => e.id === id)));
    if (gone.size === 0) return;
    this.change(() => {
      this.doc.nodes = this.doc.nodes.filter((n) => !gone.has(n.id));
      this.doc.edges = this.doc.edges.filter((e) => !gone.has(e.id) && !gone.has(e.fromNode) && !gone.has(e.toNode));
    });
  }

  // The reference a card holds, brought to its document's current place.
  refresh(id: string, reference: CanvasReference, relPath: string): void {
    const node = this.node(id);
    if (!node) return;
    node.reference = reference;
    node.file = relPath;
  }

  // The text saved: the document's revision counter moves on.
  text(): string {
    const meta = this.doc.ostrel;
    if (meta && typeof meta === "object" && typeof (meta as Record<string, unknown>).revision === "number") {
      const next = { ...(meta as Record<string, unknown>), revision: ((meta as Record<string, number>).revision ?? 0) + 1 };
      return serializeCanvas({ ...this.doc, ostrel: next });
    }
    return serializeCanvas(this.doc);
  }

  // Adopted after a save: the document as written.
  adopt(text: string): void {
    this.doc = parseCanvas(text);
  }
}

// The box around all cards, for fitting the board to the view.
export function bounds(doc: CanvasDocument): { x: number; y: number; width: number; height: number } | null {
  if (doc.nodes.length === 0) return null;
  const x = Math.min(...doc.nodes.map((n) => n.x));
  const y = Math.min(...doc.nodes.map((n) => n.y));
  const right = Math.max(...doc.nodes.map((n) => n.x + n.width));
  const bottom = Math.max(...doc.nodes.map((n) => n.y + n.height));
  return { x, y, width: right - x, height: bottom - y };
}
