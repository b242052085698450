// The document graph in the window: a right-panel section with the open
// note's links and backlinks and a small drawing of them, and a graph view
// the person walks through (a click centres a note, a double click or the
// open button opens it; one or two steps around it). The graph comes from the runtime's
// graph application, whose link index this module keeps filled with the
// vault's notes: all of them the first time, then those changed since.
import { api } from "../api";
import type { TreeNode } from "../wire/vault";
import { failureText } from "../app-common";
import { CommandError } from "../bridge";
import { commands } from "../commands";
import { clear, dialog, h } from "../dom";
import { ExtensionActivation } from "../extension-activation";
import { registerPanel, type PanelContext } from "../shell/workspaces";
import { batches, changedNotes, labelWidth, layout, nodeName, type DocumentGraph, type Placed } from "./graph-model";

const BATCH_CHARS = 400_000;
const SVG = "http://www.w3.org/2000/svg";

// The vault's notes as they are now, listed again rather than remembered.
export type NoteListing = () => Promise<TreeNode[]>;

// What the runtime's link index holds, as this page last filled it: whether
// the graph application is on and, per vault, each note's time when sent.
// One per installed graph; the panel and the graph view fill it alike.
export class GraphIndex {
  private readonly known = new Map<string, Map<string, number | null>>(); // recentId -> relPath -> modifiedMs
  private readonly activation = new ExtensionActivation("ostrel.document-graph");

  constructor(private readonly notes: NoteListing) {}

  async load(recentId: string, focus: string, depth: number, liveText: string | null): Promise<DocumentGraph> {
    await this.refresh(recentId, focus, liveText);
    try {
      return await this.observe<DocumentGraph>({ recentId, focus, depth });
    } catch (error) {
      // A runtime started again has an empty index: fill it again once.
      if (!(error instanceof CommandError) || !/graph_note_unknown|document_graph_inactive/.test(error.failure.message)) throw error;
      this.known.delete(recentId);
      this.activation.forget();
      await this.refresh(recentId, focus, liveText);
      return await this.observe<DocumentGraph>({ recentId, focus, depth });
    }
  }

  private async observe<T>(input: Record<string, unknown>): Promise<T> {
    await this.activation.ensure();
    return commands.vesko_rpc_v1<T>({ method: "surface.observe", input: { surfaceId: "document-graph", ...input } });
  }

  // Sends what changed in the vault, then the open note's text as it is in
  // the editor now.
  private async refresh(recentId: string, focus: string, liveText: string | null): Promise<void> {
    const docs = await this.notes();
    const seen = this.known.get(recentId);
    const first = !seen;
    const index = seen ?? new Map<string, number | null>();
    const { changed, gone } = changedNotes(index, docs);
    const byPath = new Map(docs.map((d) => [d.relPath, d]));
    const sent: { relPath: string; text: string | null }[] = gone.map((relPath) => ({ relPath, text: null }));
    for (const relPath of changed) {
      const node = byPath.get(relPath);
      if (!node?.objectRef) continue;
      const text = relPath === focus && liveText !== null ? liveText : await api.read(recentId, node.objectRef.stableId).then((d) => d.text, () => "");
      sent.push({ relPath, text });
    }
    if (liveText !== null && !changed.includes(focus)) sent.push({ relPath: focus, text: liveText });
    const parts = batches(sent, BATCH_CHARS);
    if (first && parts.length === 0) parts.push([]);
    for (const [i, part] of parts.entries()) await this.observe({ recentId, reset: first && i === 0, notes: part });
    for (const relPath of gone) index.delete(relPath);
    for (const relPath of changed) index.set(relPath, byPath.get(relPath)?.modifiedMs ?? null);
    this.known.set(recentId, index);
  }
}

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// The drawing: edges as lines under the nodes, each node a button on its
// spot; `onPick` on a click, `onOpen` on a double click.
export function drawGraph(graph: DocumentGraph, width: number, height: number, onPick: (n: Placed) => void, onOpen: (n: Placed) => void): HTMLElement {
  const placed = layout(graph, width, height);
  const at = new Map(placed.map((p) => [p.id, p]));
  const lines = svg("svg", { class: "graph-lines", viewBox: `0 0 ${width} ${height}`, width, height, "aria-hidden": "true" });
  for (const e of graph.edges) {
    const a = at.get(e.from);
    const b = at.get(e.to);
    if (a && b) lines.append(svg("line", { class: "graph-edge", x1: a.x, y1: a.y, x2: b.x, y2: b.y }));
  }
  const root = h("div", { class: "graph-canvas", role: "group", "aria-label": "文档关系图", style: `width:${width}px;height:${height}px;--graph-label-width:${labelWidth(width)}px` });
  root.append(lines);
  for (const p of placed) {
    const kind = p.distance === 0 ? "focus" : !p.resolved ? "missing" : graph.links.includes(p.id) ? "link" : graph.backlinks.includes(p.id) ? "backlink" : "far";
    const node = h("button", {
      class: `graph-node graph-${kind} graph-side-${p.side}`, "data-path": p.relPath ?? "", "data-id": p.id, type: "button",
      title: p.relPath ?? `“${nodeName(p)}”还不存在`, style: `left:${p.x}px;top:${p.y}px`,
    }, h("span", { class: "graph-dot" }), h("span", { class: "graph-label" }, nodeName(p)));
    node.addEventListener("click", () => onPick(p));
    node.addEventListener("dblclick", () => onOpen(p));
    root.append(node);
  }
  return root;
}

const MINI_WIDTH = 280;

function miniWidth(container: HTMLElement): number {
  const room = container.clientWidth;
  return room > 0 ? Math.min(MINI_WIDTH, Math.floor(room)) : MINI_WIDTH;
}

function listOf(title: string, paths: string[], graph: DocumentGraph, open: (relPath: string) => void, cls: string): HTMLElement {
  const byId = new Map(graph.nodes.map((n) => [n.id, n]));
  return h("div", { class: `graph-list ${cls}` },
    h("p", { class: "panel-count muted" }, `${title} ${paths.length}`),
    ...paths.map((id) => {
      const n = byId.get(id) ?? { id, relPath: id, distance: 1, resolved: true };
      return n.relPath
        ? h("button", { class: "graph-item", "data-path": n.relPath, onclick: () => open(n.relPath!) }, nodeName(n))
        : h("span", { class: "graph-item graph-item-missing", title: "这篇笔记还不存在" }, nodeName(n));
    }));
}

export function showGraphView(index: GraphIndex, recentId: string, start: string, open: (relPath: string) => Promise<void>): void {
  let focus = start;
  let depth = 1;
  const stage = h("div", { class: "graph-stage", id: "graph-stage" });
  const status = h("p", { class: "muted graph-status" });
  const openFocus = h("button", { class: "btn btn-primary", id: "graph-open", onclick: () => { view.close(null); void open(focus); } }, "打开这篇笔记");
  const depthButtons = [1, 2].map((d) => h("button", { class: `btn btn-ghost graph-depth${d === depth ? " active" : ""}`, "data-depth": String(d), onclick: () => { depth = d; void render(); } }, `${d} 步`));
  const body = h("div", { class: "graph-view" }, h("div", { class: "graph-toolbar" }, ...depthButtons, openFocus, status), stage);
  const view = dialog("关系图", body, [{ label: "关闭", value: "close" }], { wide: true, id: "graph-view" });
  async function render(): Promise<void> {
    for (const b of depthButtons) b.classList.toggle("active", b.dataset.depth === String(depth));
    status.textContent = "正在读取…";
    try {
      const graph = await index.load(recentId, focus, depth, null);
      clear(stage);
      stage.dataset.focus = focus;
      stage.dataset.nodes = String(graph.nodes.length);
      stage.append(drawGraph(graph, 760, 480,
        (n) => { if (n.relPath && n.relPath !== focus) { focus = n.relPath; void render(); } },
        (n) => { if (n.relPath) { view.close(null); void open(n.relPath); } }));
      status.textContent = `${nodeName({ id: focus, relPath: focus, distance: 0, resolved: true })}：${graph.links.length} 个链接，${graph.backlinks.length} 个反向链接${graph.truncated ? "（只显示一部分）" : ""}`;
    } catch (error) {
      status.textContent = failureText(error);
    }
  }
  void render();
}

export function installGraph(notes: NoteListing): void {
  const index = new GraphIndex(notes);
  registerPanel({
    id: "graph",
    label: "关系图",
    async render(container: HTMLElement, ctx: PanelContext) {
      const doc = ctx.document();
      if (!doc) {
        container.append(h("p", { class: "muted panel-empty" }, "打开一篇笔记后，这里显示它的链接和反向链接。"));
        return;
      }
      const status = h("p", { class: "muted panel-empty" }, "正在读取…");
      container.append(status);
      let graph: DocumentGraph;
      try {
        graph = await index.load(doc.recentId, doc.relPath, 1, ctx.text());
      } catch (error) {
        status.textContent = failureText(error);
        return;
      }
      if (ctx.document()?.stableId !== doc.stableId) return;
      status.remove();
      const open = (relPath: string) => void ctx.openPath(relPath);
      container.append(
        // As wide as the panel shows it, so no label runs past its edge.
        h("div", { class: "graph-mini", id: "graph-mini" }, drawGraph(graph, miniWidth(container), 200, (n) => n.relPath && open(n.relPath), (n) => n.relPath && open(n.relPath))),
        h("button", { class: "btn btn-ghost", id: "open-graph-view", onclick: () => showGraphView(index, doc.recentId, doc.relPath, (p) => ctx.openPath(p)) }, "打开关系图"),
        listOf("链接", graph.links, graph, open, "graph-links"),
        listOf("反向链接", graph.backlinks, graph, open, "graph-backlinks"));
    },
  });
}
