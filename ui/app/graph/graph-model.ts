// The document graph as the runtime's graph application answers it, and
// where its nodes are drawn: the open note in the middle, each further step
// on a ring around it, nodes of one ring spread evenly in the order the
// graph lists them (links first, then backlinks).

export interface GraphNode {
  id: string;
  relPath: string | null;
  distance: number;
  resolved: boolean;
  label?: string;
}

export interface GraphEdge {
  from: string;
  to: string;
}

export interface DocumentGraph {
  focus: string;
  depth: number;
  links: string[];
  backlinks: string[];
  nodes: GraphNode[];
  edges: GraphEdge[];
  truncated: boolean;
}

// Which side of its dot a node's label is drawn on: away from the middle,
// so labels of one ring never run across the drawing into each other.
export type LabelSide = "left" | "right" | "below";

export interface Placed extends GraphNode {
  x: number;
  y: number;
  side: LabelSide;
  // The widest its label is drawn; it ends in an ellipsis past that.
  labelWidth: number;
}

// The widest a label is drawn in a wide drawing, and a line's height; the
// drawing's CSS keeps to both. A narrow drawing gives its labels a quarter
// of its width, so a ring and its labels stay inside it.
export const LABEL_MAX_WIDTH = 120;
export const LABEL_HEIGHT = 16;
const LABEL_MIN_WIDTH = 40;
// A dot's half and the gap before its label.
const DOT_REACH = 11;

export function labelWidth(width: number): number {
  return Math.max(LABEL_MIN_WIDTH, Math.min(LABEL_MAX_WIDTH, Math.floor(width / 4 - DOT_REACH)));
}

export function layout(graph: DocumentGraph, width: number, height: number): Placed[] {
  const cx = width / 2;
  const cy = height / 2;
  const rings = Math.max(1, ...graph.nodes.map((n) => n.distance));
  const label = labelWidth(width);
  // Room for the outer ring's labels beside it and under it.
  const reach = Math.min(width / 2 - label - DOT_REACH - 4, height / 2 - LABEL_HEIGHT - 14);
  const step = Math.floor(Math.max(16, reach) / rings);
  const byRing = new Map<number, GraphNode[]>();
  for (const n of graph.nodes) {
    if (!byRing.has(n.distance)) byRing.set(n.distance, []);
    byRing.get(n.distance)!.push(n);
  }
  const placed: Placed[] = [];
  for (const [distance, nodes] of byRing) {
    nodes.forEach((n, i) => {
      if (distance === 0) {
        placed.push({ ...n, x: cx, y: cy, side: "below", labelWidth: label });
        return;
      }
      // A half step of turn per ring keeps the rings' spokes apart.
      const angle = (2 * Math.PI * (i + (distance % 2) * 0.5)) / nodes.length - Math.PI / 2;
      const dx = Math.cos(angle);
      const side: LabelSide = Math.abs(dx) < 0.2 ? "below" : dx < 0 ? "left" : "right";
      placed.push({ ...n, x: cx + dx * step * distance, y: cy + Math.sin(angle) * step * distance, side, labelWidth: label });
    });
  }
  return placed;
}

// The name a node is shown by: the note's file name without ".md", or the
// link text of a note that does not exist.
export function nodeName(n: GraphNode): string {
  if (!n.relPath) return n.label ?? n.id;
  const base = n.relPath.slice(n.relPath.lastIndexOf("/") + 1);
  return base.toLowerCase().endsWith(".md") ? base.slice(0, -3) : base;
}

// The notes to send to the graph's index: those new or changed since the
// last time (by their modification time), and those gone (text null).
export function changedNotes(
  known: Map<string, number | null>,
  current: { relPath: string; modifiedMs?: number | null }[],
): { changed: string[]; gone: string[] } {
  const now = new Set(current.map((c) => c.relPath));
  const changed = current.filter((c) => !known.has(c.relPath) || known.get(c.relPath) !== (c.modifiedMs ?? null)).map((c) => c.relPath);
  const gone = [...known.keys()].filter((p) => !now.has(p));
  return { changed, gone };
}

// Batches of notes whose texts together stay under `limit` characters, so
// each call fits the runtime's frame; a single larger note is cut.
export function batches<T extends { relPath: string; text: string | null }>(notes: T[], limit: number): T[][] {
  const out: T[][] = [];
  let current: T[] = [];
  let size = 0;
  for (const note of notes) {
    const text = note.text !== null && note.text.length > limit ? note.text.slice(0, limit) : note.text;
    const n = { ...note, text };
    const weight = (text?.length ?? 0) + n.relPath.length + 32;
    if (current.length > 0 && size + weight > limit) {
      out.push(current);
      current = [];
      size = 0;
    }
    current.push(n);
    size += weight;
  }
  if (current.length > 0) out.push(current);
  return out;
}
