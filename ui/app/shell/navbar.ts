// The window's frame: the navigation bar at the left edge (the four
// workspaces above, settings and account below) and the workspace beside it.
import { h } from "../dom";
import { icon } from "../icons";
import { onWorkspaceRegistered, WORKSPACES, workspaceMount, type Shell, type WorkspaceSpec } from "./workspaces";

export const WORKSPACE_KEY = "ostrel.workspace";

export function mountShell(root: HTMLElement, knowledge: HTMLElement, onVaults: () => void, storage: { getItem(k: string): string | null; setItem(k: string, v: string): void } | null, onRemembered?: (id: string) => void): Shell {
  const host = h("div", { class: "workspaces" });
  const panes = new Map<string, HTMLElement>();
  const mounted = new Set<string>();
  const refreshers = new Map<string, () => void>();
  const buttons = new Map<string, HTMLElement>();
  const vaultBadge = h("span", { class: "nav-vault-initial" }, "库");
  const top = h("div", { class: "nav-group" },
    h("button", { id: "nav-vaults", class: "nav-vault", title: "切换知识库", onclick: onVaults }, vaultBadge));
  const bottom = h("div", { class: "nav-group nav-bottom" });
  let current = "knowledge";

  const ensure = (spec: WorkspaceSpec): HTMLElement => {
    let pane = panes.get(spec.id);
    if (!pane) {
      pane = spec.id === "knowledge" ? knowledge : h("section", { class: "ws-pane", "data-workspace": spec.id });
      pane.classList.add("ws");
      pane.dataset.workspace = spec.id;
      panes.set(spec.id, pane);
      host.append(pane);
    }
    if (spec.id !== "knowledge" && !mounted.has(spec.id)) {
      const mount = workspaceMount(spec.id);
      pane.replaceChildren();
      // A workspace whose module registers later is filled then.
      if (mount) {
        mounted.add(spec.id);
        const handle = mount(pane);
        if (handle && handle.shown) refreshers.set(spec.id, handle.shown);
      }
    }
    return pane;
  };

  const show = (id: string, remember = true) => {
    const spec = WORKSPACES.find((w) => w.id === id) ?? WORKSPACES[0]!;
    current = spec.id;
    for (const [wid, pane] of panes) pane.hidden = wid !== spec.id;
    ensure(spec).hidden = false;
    for (const [wid, b] of buttons) {
      b.classList.toggle("current", wid === spec.id);
      b.setAttribute("aria-current", wid === spec.id ? "page" : "false");
    }
    refreshers.get(spec.id)?.();
    if (!remember) return;
    onRemembered?.(spec.id);
    try {
      storage?.setItem(WORKSPACE_KEY, spec.id);
    } catch {
      // remembered only for the next start
    }
  };

  for (const spec of WORKSPACES) {
    const b = h("button", { class: "nav-item", "data-workspace": spec.id, title: spec.label, "aria-current": "false", onclick: () => show(spec.id) },
      icon(spec.icon, 20), h("span", { class: "nav-label" }, spec.label));
    buttons.set(spec.id, b);
    (spec.place === "top" ? top : bottom).append(b);
  }
  const nav = h("nav", { class: "navbar", "aria-label": "工作区" }, top, bottom);
  root.append(h("div", { class: "shell" }, nav, host));
  // A module that registers after start fills its pane.
  onWorkspaceRegistered((id) => {
    if (mounted.has(id)) return;
    const spec = WORKSPACES.find((w) => w.id === id);
    if (spec && panes.has(id)) {
      ensure(spec);
      if (current === id) show(id);
    }
  });
  ensure(WORKSPACES[0]!);
  const stored = storage?.getItem(WORKSPACE_KEY);
  show(stored && WORKSPACES.some((w) => w.id === stored) ? stored : "knowledge");
  return { show, current: () => current, vaultBadge };
}
