// The canvas board: cards and groups placed on a pannable, zoomable plane,
// edges drawn between them. Cards are dragged to move, resized at their
// corner, connected by dragging from their handle to another card; a note
// card opens its note. Every change goes through the model, so it can be
// undone.
import { clear, dialog, h, notify } from "../dom";
import { errorSentence } from "../errors";
import { editorApi } from "./api";
import { bounds, CanvasModel, parseCanvas, type CanvasNode } from "./canvas-model";
import type { CanvasReference } from "../wire/file-editors";
import type { Candidate, Surface, SurfaceHost } from "./surface";

const SVG = "http://www.w3.org/2000/svg";
const ZOOM = { min: 0.2, max: 3 };

export interface View {
  x: number; // plane point at the viewport's left edge
  y: number;
  zoom: number;
}

// The plane point under a viewport point, and back.
export const toPlane = (v: View, px: number, py: number) => ({ x: v.x + px / v.zoom, y: v.y + py / v.zoom });

// Zooming keeps the plane point under the pointer where it was.
export function zoomAt(v: View, px: number, py: number, factor: number): View {
  const zoom = Math.min(ZOOM.max, Math.max(ZOOM.min, v.zoom * factor));
  const at = toPlane(v, px, py);
  return { zoom, x: at.x - px / zoom, y: at.y - py / zoom };
}

// The centre of a card's side nearest to a point, where an edge meets it.
export function anchor(n: CanvasNode, toward: { x: number; y: number }): { x: number; y: number } {
  const cx = n.x + n.width / 2;
  const cy = n.y + n.height / 2;
  const dx = toward.x - cx;
  const dy = toward.y - cy;
  if (Math.abs(dx) * n.height > Math.abs(dy) * n.width) return { x: dx > 0 ? n.x + n.width : n.x, y: cy };
  return { x: cx, y: dy > 0 ? n.y + n.height : n.y };
}

export class CanvasBoard implements Surface {
  readonly element: HTMLElement;
  private model: CanvasModel;
  private savedJson: string;
  private readOnly = false;
  private view: View = { x: -40, y: -40, zoom: 1 };
  private selected: string | null = null;
  private readonly viewport: HTMLElement;
  private readonly plane: HTMLElement;
  private readonly edges: SVGSVGElement;
  private readonly toolbar: HTMLElement;
  private readonly zoomLabel: HTMLElement;
  private readonly host: SurfaceHost;
  // Where each card's element sits, by id, while dragging.
  private readonly cards = new Map<string, HTMLElement>();
  private readonly missing = new Set<string>();
  private readonly previews = new Map<string, string>();

  constructor(text: string, host: SurfaceHost) {
    this.host = host;
    this.model = new CanvasModel(parseCanvas(text));
    this.savedJson = JSON.stringify(this.model.doc);
    this.zoomLabel = h("span", { class: "canvas-zoom", id: "canvas-zoom" }, "100%");
    const button = (id: string, label: string, run: () => void, title?: string) =>
      h("button", { class: "btn btn-ghost", "data-action": id, title: title ?? label, onclick: run }, label);
    this.toolbar = h("div", { class: "canvas-toolbar", id: "canvas-toolbar" },
      button("add-text", "文字卡片", () => this.addText()),
      button("add-note", "笔记卡片…", () => void this.addReference("note")),
      button("add-file", "文件卡片…", () => void this.addReference("file")),
      button("add-group", "分组", () => this.addGroup()),
      h("span", { class: "toolbar-sep" }),
      button("undo", "撤销", () => this.undo(), "撤销 (Ctrl+Z)"),
      button("redo", "重做", () => this.redo(), "重做 (Ctrl+Shift+Z)"),
      button("delete", "删除", () => this.deleteSelected(), "删除所选 (Delete)"),
      h("span", { class: "toolbar-sep" }),
      button("zoom-out", "−", () => this.zoomBy(1 / 1.2), "缩小"),
      this.zoomLabel,
      button("zoom-in", "+", () => this.zoomBy(1.2), "放大"),
      button("fit", "适应窗口", () => this.fit()));
    this.edges = document.createElementNS(SVG, "svg");
    this.edges.classList.add("canvas-edges");
    this.plane = h("div", { class: "canvas-plane", id: "canvas-plane" });
    this.plane.append(this.edges);
    this.viewport = h("div", { class: "canvas-viewport", id: "canvas-viewport", tabindex: "0" }, this.plane);
    this.element = h("div", { class: "canvas-board" }, this.toolbar, this.viewport);
    this.viewport.addEventListener("pointerdown", (e) => this.onBackgroundDown(e));
    // The plane moves by its transform only: a focused card must not scroll
    // the viewport under it.
    this.viewport.addEventListener("scroll", () => {
      this.viewport.scrollLeft = 0;
      this.viewport.scrollTop = 0;
    });
    this.viewport.addEventListener("wheel", (e) => this.onWheel(e), { passive: false });
    this.viewport.addEventListener("keydown", (e) => this.onKey(e));
    this.render();
    // Fitted once the board has a size: it is laid out only after it joins the page.
    const sized = new ResizeObserver(() => {
      if (this.viewport.clientWidth === 0) return;
      sized.disconnect();
      this.fit();
    });
    sized.observe(this.viewport);
    void this.resolveReferences();
  }

  // Card references follow their documents: a moved note shows its new
  // path, a missing one says so.
  private async resolveReferences(): Promise<void> {
    const refs = this.model.doc.nodes.filter((n) => n.reference && typeof n.reference === "object");
    await Promise.all(refs.map(async (n) => {
      try {
        const receipt = await editorApi.resolveReference(this.host.recentId, n.reference as CanvasReference);
        this.missing.delete(n.id);
        if (receipt.relPath !== n.file) {
          // The document moved: the card says where it is now; saving
          // writes the new path, the reference's id stays as it was.
          this.model.refresh(n.id, receipt.reference, receipt.relPath);
        }
        if (n.type === "note") await this.loadPreview(n.id, receipt.relPath);
      } catch {
        this.missing.add(n.id);
      }
    }));
    this.render();
  }

  private async loadPreview(id: string, relPath: string): Promise<void> {
    try {
      const doc = await editorApi.readPath(this.host.recentId, relPath);
      this.previews.set(id, doc.text.slice(0, 400));
    } catch {
      this.previews.delete(id);
    }
  }

  dirty(): boolean {
    return JSON.stringify(this.model.doc) !== this.savedJson;
  }

  candidate(): Candidate {
    return { bytes: Array.from(new TextEncoder().encode(this.model.text())) };
  }

  saved(candidate: Candidate): void {
    if (!("bytes" in candidate)) return;
    const written = parseCanvas(new TextDecoder().decode(new Uint8Array(candidate.bytes)));
    if ("ostrel" in written) this.model.doc.ostrel = written.ostrel;
    this.savedJson = JSON.stringify(written);
  }

  snapshot(): string {
    return JSON.stringify(this.model.doc);
  }

  restore(snapshot: string): void {
    this.model = new CanvasModel(parseCanvas(snapshot));
    this.render();
  }

  async reload(bytes: Uint8Array): Promise<void> {
    this.model = new CanvasModel(parseCanvas(new TextDecoder().decode(bytes)));
    this.savedJson = JSON.stringify(this.model.doc);
    this.render();
    await this.resolveReferences();
  }

  setReadOnly(readOnly: boolean): void {
    this.readOnly = readOnly;
    this.element.classList.toggle("read-only", readOnly);
    for (const b of this.toolbar.querySelectorAll<HTMLButtonElement>("button")) {
      if (!["zoom-in", "zoom-out", "fit"].includes(b.dataset.action ?? "")) b.disabled = readOnly;
    }
  }

  focus(): void {
    this.viewport.focus({ preventScroll: true });
  }

  destroy(): void {
    this.element.remove();
  }

  private edited(): void {
    this.render();
    this.host.changed();
  }

  // The centre of what is on screen, in plane coordinates.
  private centre(): { x: number; y: number } {
    const r = this.viewport.getBoundingClientRect();
    return toPlane(this.view, r.width / 2, r.height / 2);
  }

  // New cards go to the centre, or to its right past the cards already there.
  private spot(w: number, hgt: number): { x: number; y: number } {
    const c = this.centre();
    let x = Math.round(c.x - w / 2);
    const y = Math.round(c.y - hgt / 2);
    const overlaps = (n: CanvasNode) => n.type !== "group" && x < n.x + n.width + 20 && n.x < x + w + 20 && y < n.y + n.height + 20 && n.y < y + hgt + 20;
    for (let hit = this.model.doc.nodes.find(overlaps); hit; hit = this.model.doc.nodes.find(overlaps)) x = hit.x + hit.width + 60;
    return { x, y };
  }

  addText(): void {
    if (this.readOnly) return;
    const at = this.spot(240, 120);
    const node = this.model.addText(at.x, at.y, "");
    this.selected = node.id;
    this.edited();
    this.editText(node.id);
  }

  addGroup(): void {
    if (this.readOnly) return;
    const inner = this.selected ? this.model.node(this.selected) : undefined;
    const node = inner && inner.type !== "group"
      ? this.model.addGroup(inner.x - 40, inner.y - 60, inner.width + 80, inner.height + 100)
      : (() => { const at = this.spot(480, 320); return this.model.addGroup(at.x, at.y, 480, 320); })();
    this.selected = node.id;
    this.edited();
  }

  // A note or file of the vault, picked from the editor catalog.
  async addReference(kind: "note" | "file"): Promise<void> {
    if (this.readOnly) return;
    const recentId = this.host.recentId;
    // Notes come with their text (the card's preview); other files from
    // the catalog's reading material.
    let choices: { relPath: string; name: string; text?: string }[];
    try {
      if (kind === "note") {
        choices = (await editorApi.relationDocuments(recentId)).documents.map((d) => ({ relPath: d.relPath, name: d.relPath.slice(d.relPath.lastIndexOf("/") + 1), text: d.text }));
      } else {
        choices = (await editorApi.catalog(recentId, true)).documents.filter((r) => !/\.(md|markdown)$/i.test(r.relPath));
      }
    } catch (error) {
      notify(errorSentence(error), "error", "无法列出知识库中的文档");
      return;
    }
    if (choices.length === 0) {
      notify(kind === "note" ? "这个知识库里还没有笔记。先新建一篇笔记，再把它放到白板上。" : "这个知识库里没有可以放到白板上的 PDF、Word、Excel 或 PowerPoint 文件。", "info");
      return;
    }
    const filter = h("input", { class: "input", id: "canvas-pick-filter", type: "search", placeholder: "筛选", "aria-label": "筛选" });
    const list = h("div", { class: "canvas-pick-list", id: "canvas-pick-list", role: "listbox" });
    let picked: string | null = null;
    const d = dialog<string>(kind === "note" ? "放入笔记" : "放入文件", h("div", { class: "canvas-pick" }, filter, list), [{ label: "取消", value: "cancel" }], { id: "canvas-pick" });
    const draw = () => {
      clear(list);
      const q = filter.value.trim().toLowerCase();
      for (const r of choices.filter((c) => c.relPath.toLowerCase().includes(q)).slice(0, 200)) {
        list.append(h("button", { class: "canvas-pick-item", role: "option", "data-path": r.relPath, onclick: () => { picked = r.relPath; d.close("pick"); } },
          h("span", { class: "pick-name" }, r.name), h("span", { class: "pick-path muted" }, r.relPath)));
      }
    };
    filter.addEventListener("input", draw);
    draw();
    await d.done;
    if (!picked) return;
    const relPath: string = picked;
    try {
      // The observation gives the document its identity when it has none yet.
      await editorApi.observeTargets(recentId, [relPath]);
      const receipt = await editorApi.issueReference(recentId, relPath);
      const reference: CanvasReference = { ...receipt.reference, kind };
      const at = this.spot(260, kind === "note" ? 160 : 72);
      const node = this.model.addReference(at.x, at.y, reference, receipt.relPath);
      const text = choices.find((c) => c.relPath === relPath)?.text;
      if (text !== undefined) this.previews.set(node.id, text.slice(0, 400));
      this.selected = node.id;
      this.edited();
    } catch (error) {
      notify(errorSentence(error), "error", "无法放入这个文档");
    }
  }

  undo(): void {
    if (!this.readOnly && this.model.undo()) this.edited();
  }

  redo(): void {
    if (!this.readOnly && this.model.redo()) this.edited();
  }

  deleteSelected(): void {
    if (this.readOnly || !this.selected) return;
    this.model.remove([this.selected]);
    this.selected = null;
    this.edited();
  }

  private zoomBy(factor: number): void {
    const r = this.viewport.getBoundingClientRect();
    this.view = zoomAt(this.view, r.width / 2, r.height / 2, factor);
    this.place();
  }

  fit(): void {
    const r = this.viewport.getBoundingClientRect();
    const b = bounds(this.model.doc);
    if (!b || r.width === 0) {
      this.view = { x: -40, y: -40, zoom: 1 };
    } else {
      const zoom = Math.min(1, Math.max(ZOOM.min, Math.min((r.width - 80) / b.width, (r.height - 80) / b.height)));
      this.view = { zoom, x: b.x + b.width / 2 - r.width / 2 / zoom, y: b.y + b.height / 2 - r.height / 2 / zoom };
    }
    this.place();
  }

  private place(): void {
    this.plane.style.transform = `scale(${this.view.zoom}) translate(${-this.view.x}px, ${-this.view.y}px)`;
    this.zoomLabel.textContent = `${Math.round(this.view.zoom * 100)}%`;
    this.viewport.dataset.zoom = String(this.view.zoom);
  }

  private onWheel(e: WheelEvent): void {
    e.preventDefault();
    const r = this.viewport.getBoundingClientRect();
    if (e.ctrlKey || e.metaKey) {
      this.view = zoomAt(this.view, e.clientX - r.left, e.clientY - r.top, e.deltaY < 0 ? 1.1 : 1 / 1.1);
    } else {
      this.view = { ...this.view, x: this.view.x + e.deltaX / this.view.zoom, y: this.view.y + e.deltaY / this.view.zoom };
    }
    this.place();
  }

  // Dragging the empty plane pans it; a click there clears the selection.
  private onBackgroundDown(e: PointerEvent): void {
    if (e.target !== this.viewport && e.target !== this.plane && e.target !== this.edges) return;
    this.viewport.focus({ preventScroll: true });
    const start = { x: e.clientX, y: e.clientY, vx: this.view.x, vy: this.view.y };
    let moved = false;
    this.track(e, (ev) => {
      const dx = ev.clientX - start.x;
      const dy = ev.clientY - start.y;
      if (Math.abs(dx) + Math.abs(dy) > 3) moved = true;
      this.view = { ...this.view, x: start.vx - dx / this.view.zoom, y: start.vy - dy / this.view.zoom };
      this.place();
    }, () => {
      if (!moved) this.select(null);
    });
  }

  // A press followed to its release. The default is stopped so the page
  // starts no selection or native drag that would cancel the pointer.
  private track(e: PointerEvent, move: (ev: PointerEvent) => void, up: (ev: PointerEvent) => void): void {
    e.preventDefault();
    const target = e.currentTarget as HTMLElement;
    try {
      target.setPointerCapture(e.pointerId);
    } catch {
      // a pointer that left already: the document's events still arrive
    }
    const onMove = (ev: PointerEvent) => move(ev);
    const onUp = (ev: PointerEvent) => {
      document.removeEventListener("pointermove", onMove);
      document.removeEventListener("pointerup", onUp);
      document.removeEventListener("pointercancel", onUp);
      up(ev);
    };
    document.addEventListener("pointermove", onMove);
    document.addEventListener("pointerup", onUp);
    document.addEventListener("pointercancel", onUp);
  }

  private onKey(e: KeyboardEvent): void {
    if ((e.target as HTMLElement).tagName === "TEXTAREA") return;
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      this.deleteSelected();
    } else if (mod && e.key.toLowerCase() === "z") {
      e.preventDefault();
      if (e.shiftKey) this.redo();
      else this.undo();
    } else if (mod && e.key.toLowerCase() === "y") {
      e.preventDefault();
      this.redo();
    }
  }

  // Selection only restyles: the card under the pointer stays the element
  // that took the press.
  private select(id: string | null): void {
    if (this.selected === id) return;
    this.selected = id;
    for (const el of this.plane.querySelectorAll<HTMLElement | SVGElement>(".canvas-card, .canvas-edge")) {
      el.classList.toggle("selected", el.dataset.id === id);
    }
  }

  // Moving a card: the element follows the pointer, the model takes the
  // move once, when the button is let go.
  private onCardDown(e: PointerEvent, node: CanvasNode): void {
    if (e.button !== 0 || (e.target as HTMLElement).closest("textarea, .card-handle, .card-resize, button")) return;
    e.stopPropagation();
    this.viewport.focus({ preventScroll: true });
    this.select(node.id);
    if (this.readOnly) return;
    const start = { x: e.clientX, y: e.clientY };
    const moving = node.type === "group" ? [node, ...this.model.doc.nodes.filter((n) => n.id !== node.id && n.x >= node.x && n.y >= node.y && n.x + n.width <= node.x + node.width && n.y + n.height <= node.y + node.height)] : [node];
    let dx = 0;
    let dy = 0;
    this.track(e, (ev) => {
      dx = (ev.clientX - start.x) / this.view.zoom;
      dy = (ev.clientY - start.y) / this.view.zoom;
      for (const n of moving) {
        const el = this.cards.get(n.id);
        if (el) el.style.transform = `translate(${dx}px, ${dy}px)`;
      }
    }, (ev) => {
      dx = (ev.clientX - start.x) / this.view.zoom;
      dy = (ev.clientY - start.y) / this.view.zoom;
      if (Math.abs(dx) + Math.abs(dy) >= 1) {
        this.model.move(node.id, dx, dy);
        this.edited();
      } else this.render();
    });
  }

  private onResizeDown(e: PointerEvent, node: CanvasNode): void {
    e.stopPropagation();
    if (this.readOnly) return;
    const start = { x: e.clientX, y: e.clientY, w: node.width, h: node.height };
    const el = this.cards.get(node.id);
    let size = { w: node.width, h: node.height };
    this.track(e, (ev) => {
      size = { w: Math.max(80, start.w + (ev.clientX - start.x) / this.view.zoom), h: Math.max(48, start.h + (ev.clientY - start.y) / this.view.zoom) };
      if (el) {
        el.style.width = `${size.w}px`;
        el.style.height = `${size.h}px`;
      }
    }, () => {
      this.model.resize(node.id, size.w, size.h);
      this.edited();
    });
  }

  // Dragging from a card's handle draws a line; letting go over another
  // card connects the two.
  private onHandleDown(e: PointerEvent, node: CanvasNode): void {
    e.stopPropagation();
    if (this.readOnly) return;
    const line = document.createElementNS(SVG, "line");
    line.classList.add("edge-draft");
    const from = { x: node.x + node.width, y: node.y + node.height / 2 };
    line.setAttribute("x1", String(from.x));
    line.setAttribute("y1", String(from.y));
    line.setAttribute("x2", String(from.x));
    line.setAttribute("y2", String(from.y));
    this.edges.append(line);
    const r = this.viewport.getBoundingClientRect();
    this.track(e, (ev) => {
      const p = toPlane(this.view, ev.clientX - r.left, ev.clientY - r.top);
      line.setAttribute("x2", String(p.x));
      line.setAttribute("y2", String(p.y));
    }, (ev) => {
      line.remove();
      const p = toPlane(this.view, ev.clientX - r.left, ev.clientY - r.top);
      const target = [...this.model.doc.nodes].reverse().find((n) => n.id !== node.id && n.type !== "group" && p.x >= n.x && p.x <= n.x + n.width && p.y >= n.y && p.y <= n.y + n.height)
        ?? [...this.model.doc.nodes].reverse().find((n) => n.id !== node.id && p.x >= n.x && p.x <= n.x + n.width && p.y >= n.y && p.y <= n.y + n.height);
      if (target && this.model.connect(node.id, target.id)) this.edited();
      else this.render();
    });
  }

  private editText(id: string): void {
    const node = this.model.node(id);
    const el = this.cards.get(id);
    if (!node || !el || this.readOnly) return;
    const group = node.type === "group";
    const area = h("textarea", { class: group ? "group-label-input" : "card-input", "aria-label": group ? "分组名称" : "卡片文字" });
    area.value = String((group ? node.label : node.text) ?? "");
    const body = el.querySelector(group ? ".group-label" : ".card-body");
    if (!body) return;
    clear(body);
    body.append(area);
    area.focus({ preventScroll: true });
    const done = () => {
      area.removeEventListener("blur", done);
      this.model.setText(id, area.value);
      this.edited();
      this.viewport.focus({ preventScroll: true });
    };
    area.addEventListener("blur", done);
    area.addEventListener("keydown", (e) => {
      if (e.key === "Escape" || (e.key === "Enter" && (e.ctrlKey || e.metaKey))) {
        e.preventDefault();
        area.blur();
      }
    });
  }

  private openCard(node: CanvasNode): void {
    if (node.type === "text" || node.type === "group") {
      this.editText(node.id);
      return;
    }
    if (this.missing.has(node.id)) {
      notify("这张卡片指向的文档已不在知识库中。可以删除这张卡片，或把文档放回原处。", "error", "找不到文档");
      return;
    }
    const path = typeof node.file === "string" ? node.file : null;
    if (path) this.host.openPath(path, node.reference?.id ?? null);
  }

  render(): void {
    for (const el of this.cards.values()) el.remove();
    this.cards.clear();
    const doc = this.model.doc;
    for (const node of doc.nodes) {
      const el = this.card(node);
      this.cards.set(node.id, el);
      this.plane.append(el);
    }
    this.drawEdges();
    this.place();
  }

  private card(node: CanvasNode): HTMLElement {
    const kind = node.type === "group" ? "group" : node.type === "note" ? "note" : node.type === "file" ? "file" : "text";
    const el = h("div", {
      class: `canvas-card card-${kind}${this.selected === node.id ? " selected" : ""}${this.missing.has(node.id) ? " missing" : ""}`,
      "data-id": node.id,
      "data-type": node.type,
      style: `left:${node.x}px;top:${node.y}px;width:${node.width}px;height:${node.height}px`,
    });
    if (kind === "group") {
      el.append(h("div", { class: "group-label" }, String(node.label ?? "")));
    } else if (kind === "text") {
      el.append(h("div", { class: "card-body" }, String(node.text ?? "")));
    } else {
      const title = node.reference?.title || (typeof node.file === "string" ? node.file.slice(node.file.lastIndexOf("/") + 1) : "");
      el.append(h("div", { class: "card-title" }, h("span", { class: "card-kind" }, kind === "note" ? "笔记" : "文件"), h("span", { class: "card-name" }, title)),
        h("div", { class: "card-body" }, this.missing.has(node.id) ? "找不到这个文档，它可能已被删除或移到了其他知识库。" : kind === "note" ? (this.previews.get(node.id) ?? "") : String(node.file ?? "")),
        h("button", { class: "card-open btn btn-ghost", "data-action": "open-card", title: "打开", onclick: (e: Event) => { e.stopPropagation(); this.openCard(node); } }, "打开"));
    }
    if (!this.readOnly) {
      const handle = h("div", { class: "card-handle", title: "拖到另一张卡片上连线" });
      handle.addEventListener("pointerdown", (e) => this.onHandleDown(e, node));
      const resize = h("div", { class: "card-resize", title: "拖动调整大小" });
      resize.addEventListener("pointerdown", (e) => this.onResizeDown(e, node));
      el.append(handle, resize);
    }
    el.addEventListener("pointerdown", (e) => this.onCardDown(e, node));
    el.addEventListener("dblclick", (e) => {
      if ((e.target as HTMLElement).closest("textarea")) return;
      e.stopPropagation();
      this.openCard(node);
    });
    return el;
  }

  private drawEdges(): void {
    while (this.edges.firstChild) this.edges.firstChild.remove();
    const b = bounds(this.model.doc) ?? { x: 0, y: 0, width: 0, height: 0 };
    // The layer spans the cards so its lines are never clipped.
    this.edges.setAttribute("style", `left:${b.x - 2000}px;top:${b.y - 2000}px;width:${b.width + 4000}px;height:${b.height + 4000}px`);
    this.edges.setAttribute("viewBox", `${b.x - 2000} ${b.y - 2000} ${b.width + 4000} ${b.height + 4000}`);
    const defs = document.createElementNS(SVG, "defs");
    const marker = document.createElementNS(SVG, "marker");
    marker.setAttribute("id", "edge-arrow");
    marker.setAttribute("viewBox", "0 0 10 10");
    marker.setAttribute("refX", "10");
    marker.setAttribute("refY", "5");
    marker.setAttribute("markerWidth", "8");
    marker.setAttribute("markerHeight", "8");
    marker.setAttribute("orient", "auto-start-reverse");
    const tip = document.createElementNS(SVG, "path");
    tip.setAttribute("d", "M0,0 L10,5 L0,10 z");
    marker.append(tip);
    defs.append(marker);
    this.edges.append(defs);
    for (const e of this.model.doc.edges) {
      const from = this.model.node(e.fromNode);
      const to = this.model.node(e.toNode);
      if (!from || !to) continue;
      const a = anchor(from, { x: to.x + to.width / 2, y: to.y + to.height / 2 });
      const z = anchor(to, { x: from.x + from.width / 2, y: from.y + from.height / 2 });
      const g = document.createElementNS(SVG, "g");
      g.classList.add("canvas-edge");
      if (this.selected === e.id) g.classList.add("selected");
      g.dataset.id = e.id;
      for (const cls of ["edge-hit", "edge-line"]) {
        const line = document.createElementNS(SVG, "line");
        line.classList.add(cls);
        line.setAttribute("x1", String(a.x));
        line.setAttribute("y1", String(a.y));
        line.setAttribute("x2", String(z.x));
        line.setAttribute("y2", String(z.y));
        if (cls === "edge-line") line.setAttribute("marker-end", "url(#edge-arrow)");
        g.append(line);
      }
      g.addEventListener("pointerdown", (ev) => {
        ev.stopPropagation();
        this.viewport.focus({ preventScroll: true });
        this.select(e.id);
      });
      this.edges.append(g);
    }
  }
}
