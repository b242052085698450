// The right column: the open note's sections (properties, outline,
// backlinks, versions, the agent), one shown at a time. Only the shown
// section draws, and it draws again when the note changes. The panel owns
// which section is shown; what a section reads of the workspace comes
// through the PanelContext the shell hands it (state owners: ../tabs.ts).
import { clear, h } from "../dom";
import { onPanelRegistered, panelList, type PanelContext } from "./workspaces";

export const PANEL_KEY = "ostrel.panel";

export interface RightPanel {
  element: HTMLElement;
  refresh(): void;
  // Resolves once the panel drawn by the last refresh has its content.
  settled(): Promise<void>;
  show(id: string): void;
  current(): string | null;
}

export function mountRightPanel(ctx: PanelContext, storage: { getItem(k: string): string | null; setItem(k: string, v: string): void } | null): RightPanel {
  const strip = h("div", { class: "panel-tabs", role: "tablist" });
  const body = h("div", { class: "panel-body", id: "panel-body" });
  const element = h("aside", { class: "right-panel", id: "right-panel", "aria-label": "辅助面板" }, strip, body);
  let current: string | null = storage?.getItem(PANEL_KEY) ?? null;
  let seq = 0;
  let drawing: Promise<void> = Promise.resolve();

  const drawStrip = () => {
    clear(strip);
    const list = panelList();
    if (!list.some((p) => p.id === current)) current = list[0]?.id ?? null;
    for (const p of list) {
      strip.append(h("button", { class: `panel-tab${p.id === current ? " current" : ""}`, role: "tab", "aria-selected": String(p.id === current), "data-panel": p.id, onclick: () => show(p.id) }, p.label));
    }
    // More tabs than the column is wide: the chosen one is scrolled into sight.
    strip.querySelector<HTMLElement>(".panel-tab.current")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  };
  const refresh = () => {
    const spec = panelList().find((p) => p.id === current);
    const mine = ++seq;
    clear(body);
    if (!spec) return;
    body.dataset.panel = spec.id;
    const section = h("div", { class: "panel-section", "data-panel": spec.id });
    body.append(section);
    drawing = Promise.resolve(spec.render(section, ctx)).catch((error: unknown) => {
      if (mine !== seq) return;
      section.append(h("p", { class: "muted" }, error instanceof Error ? error.message : String(error)));
    });
  };
  const show = (id: string) => {
    current = id;
    try {
      storage?.setItem(PANEL_KEY, id);
    } catch {
      // remembered only for the next start
    }
    drawStrip();
    refresh();
  };
  onPanelRegistered(() => {
    drawStrip();
    refresh();
  });
  drawStrip();
  return { element, refresh, show, current: () => current, settled: () => drawing };
}
