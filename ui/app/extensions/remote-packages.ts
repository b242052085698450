// Remote extension packages: lists what the mirror offers, installs one
// version with its progress shown as it arrives, cancels a running
// install and rolls a package back. Every install and rollback needs a
// restart before the hosts use it, which the view says.
import "./remote-packages.css";
import { CommandError, on } from "../bridge";
import { commands } from "../commands";
import { clear, h } from "../dom";
import { knownTitle } from "./extension-names";
import { failureText, offerRows, progressFraction, progressText } from "./remote-model";
import type { OfferRow, RemoteProgress } from "./remote-model";
import type { Mirror } from "../wire/extensions";

function codeOf(error: unknown): string {
  return error instanceof CommandError ? error.failure.message : String(error);
}

export function mountRemotePackages(container: HTMLElement): () => void {
  let busy = false;
  const mirror = h("select", { id: "remote-mirror", "aria-label": "镜像" },
    h("option", { value: "china" }, "中国大陆镜像"),
    h("option", { value: "overseas" }, "海外镜像")) as HTMLSelectElement;
  const list = h("ul", { id: "remote-packages", class: "remote-list" });
  const status = h("p", { id: "remote-status", class: "remote-status", role: "status" });
  const bar = h("progress", { id: "remote-progress", max: 1, hidden: true }) as HTMLProgressElement;
  // best effort: the install reports its own end, cancelled or not, through its progress.
  const cancel = h("button", { id: "remote-cancel", class: "btn btn-ghost", hidden: true, onclick: () => void commands.vesko_remote_cancel().catch(() => {}) }, "取消安装");
  const reload = h("button", { id: "remote-reload", class: "btn btn-ghost", onclick: () => void load() }, "刷新");
  const view = h("section", { class: "remote-view" },
    h("header", { class: "remote-bar" }, h("strong", {}, "扩展包"), mirror, reload),
    list, h("div", { class: "remote-run" }, bar, cancel), status);
  clear(container);
  container.append(view);

  const unlisten = on<RemoteProgress>("vesko-remote-progress", (event) => {
    if (!busy) return;
    status.textContent = `${knownTitle(event.packageId) ?? event.packageId}：${progressText(event)}`;
    const fraction = progressFraction(event);
    bar.hidden = false;
    if (fraction === null) bar.removeAttribute("value");
    else bar.value = fraction;
  });

  function setBusy(value: boolean): void {
    busy = value;
    cancel.hidden = !value;
    bar.hidden = !value;
    for (const button of list.querySelectorAll("button")) (button as HTMLButtonElement).disabled = value;
    reload.disabled = value;
  }

  async function run(label: string, work: () => Promise<{ version?: unknown }>): Promise<void> {
    setBusy(true);
    status.textContent = label;
    try {
      const result = await work();
      status.textContent = `已安装 ${typeof result.version === "string" ? result.version : ""}，重启后生效`;
    } catch (error) {
      status.textContent = failureText(codeOf(error));
    } finally {
      setBusy(false);
      void load(false);
    }
  }

  function row(item: OfferRow): HTMLElement {
    const versions = h("select", { class: "remote-version", "aria-label": `${item.title} 版本` },
      ...item.versions.map((v) => h("option", { value: v, selected: v === item.candidate }, v))) as HTMLSelectElement;
    const install = h("button", {
      class: "btn remote-install", disabled: item.versions.length === 0,
      onclick: () => void run(`正在安装 ${item.title}…`, () => commands.vesko_remote_install({
        packageId: item.packageId, version: versions.value, mirror: mirror.value as Mirror })),
    }, "安装");
    const rollback = h("button", {
      class: "btn btn-ghost remote-rollback", disabled: !item.canRollBack,
      onclick: () => void run(`正在回退 ${item.title}…`, () => commands.vesko_remote_rollback({ packageId: item.packageId })),
    }, "回退");
    return h("li", { class: "remote-item", "data-package": item.packageId },
      h("span", { class: "remote-title" }, item.title),
      h("span", { class: "remote-current" }, item.current ? `当前 ${item.current}` : "未安装"),
      versions, install, rollback);
  }

  async function load(announce = true): Promise<void> {
    if (announce) status.textContent = "正在读取可用的扩展包…";
    try {
      const rows = offerRows(await commands.vesko_remote_offers());
      clear(list);
      for (const item of rows) list.append(row(item));
      if (announce) status.textContent = rows.length === 0 ? "现在没有可以更新的扩展包。" : "";
    } catch (error) {
      if (announce) status.textContent = failureText(codeOf(error));
    }
  }

  void load();
  return () => {
    unlisten();
    view.remove();
  };
}

// A footer button that opens the view in a layer of its own.
export function installRemotePackages(root: HTMLElement): void {
  const layer = h("section", { id: "remote-layer", class: "remote-layer", hidden: true, "aria-label": "扩展包" });
  const body = h("div", { class: "remote-body" });
  let unmount: (() => void) | null = null;
  const close = h("button", { class: "btn btn-ghost", onclick: () => { unmount?.(); unmount = null; layer.hidden = true; } }, "关闭");
  layer.append(h("header", { class: "remote-layer-bar" }, h("span", { class: "remote-layer-title" }, "扩展包"), close), body);
  root.append(layer);
  const footer = root.querySelector(".sidebar-footer");
  const open = h("button", { id: "open-remote-packages", class: "btn btn-ghost footer-btn", onclick: () => {
    layer.hidden = false;
    if (!unmount) unmount = mountRemotePackages(body);
  } }, h("span", {}, "扩展包"));
  if (footer) footer.append(open);
}
