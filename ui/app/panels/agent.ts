// The agent's place in the right panel, until the agent panel's module registers its own.
import { h } from "../dom";
import { registerPanel } from "../shell/workspaces";

export function installAgentPlaceholder(): void {
  registerPanel({
    id: "agent",
    label: "智能体",
    render(container) {
      container.append(h("div", { class: "panel-intro" },
        h("p", {}, "智能体面板会放在这里：围绕当前笔记对话、编辑和创作。"),
        h("p", { class: "muted" }, "当前笔记和选区可以作为上下文交给智能体。")));
    },
  });
}

export function installPanels(install: (() => void)[]): void {
  for (const i of install) i();
}
