// The 设置 workspace: 外观, 编辑器, 模型, 联网搜索, 扩展, 发布, 快捷指令, 数据位置 and 关于, one shown at a
// time; the account has its own place in the navigation bar.
import "./settings.css";
import { commands } from "../commands";
import { h } from "../dom";
import { mountConnector } from "../agent/connector-view";
import { mountModels } from "../agent/models-view";
import { mountQuickCommands } from "../agent/quick-commands-view";
import { mountSearchService } from "../agent/search-view";
import { registerWorkspace } from "../shell/workspaces";
import { mountExtensions } from "./extensions-view";
import { mountClipSettings } from "../web-clip/web-clip";
import { mountAbout, mountAppearance, mountEditorPreferences } from "./preferences-view";

const SECTIONS: { id: string; label: string; mount: (el: HTMLElement) => unknown }[] = [
  { id: "appearance", label: "外观", mount: mountAppearance },
  { id: "editor", label: "编辑器", mount: mountEditorPreferences },
  { id: "models", label: "模型", mount: mountModels },
  { id: "web-search", label: "联网搜索", mount: mountSearchService },
  { id: "extensions", label: "扩展", mount: mountExtensions },
  { id: "publishing", label: "发布", mount: mountConnector },
  { id: "quick-commands", label: "快捷指令", mount: mountQuickCommands },
  { id: "web-clip", label: "剪藏", mount: mountClipSettings },
  {
    id: "data",
    label: "数据位置",
    mount: (el) => el.append(h("section", { class: "settings-section" },
      h("h3", {}, "数据位置"),
      h("p", {}, "笔记就是知识库文件夹中的普通文件；隐藏的 .ostrel 子文件夹保存文档身份、版本和属性。"),
      h("p", {}, "设置、最近打开的知识库、阅读记录和批注位于应用数据目录（Linux 为 ~/.local/share/com.ostrel.desktop）。"),
      h("p", {}, "模型密钥、账号信息和保存的密码存放在系统的密钥服务中。"),
      localPropertiesLine())),
  },
  { id: "about", label: "关于", mount: mountAbout },
];

// What the reader keeps of local files' properties, read when the section opens.
function localPropertiesLine(): HTMLElement {
  const line = h("p", { class: "settings-local-properties" }, "正在读取本地文件的属性…");
  commands.knowledge_local_properties_retained()
    .then((manifest) => {
      const files = Object.keys(manifest.documents ?? {}).length;
      const fields = (manifest.customDefinitions ?? []).length;
      line.textContent = files === 0 && fields === 0
        ? "阅读器还没有为知识库以外的文件保存属性。"
        : `阅读器为 ${files} 个知识库以外的文件保存了属性${fields ? `，另有 ${fields} 个自定义字段` : ""}，它们也在应用数据目录中。`;
    })
    .catch(() => (line.textContent = "暂时读不到本地文件的属性。请稍后重新打开这一页。"));
  return line;
}

// A section another screen asks for: shown now, or once the workspace mounts.
// Module-local: a hand-off between requestSettingsSection and the one mounted settings workspace.
let showSection: ((id: string) => void) | null = null;
let pendingSection: string | null = null;

export function requestSettingsSection(id: string): void {
  if (showSection) showSection(id);
  else pendingSection = id;
}

function mountSettings(container: HTMLElement): { shown: () => void } {
  const tabs = h("nav", { class: "settings-tabs", role: "tablist", "aria-label": "设置" });
  const body = h("div", { class: "settings-body" });
  const panes = new Map<string, HTMLElement>();
  const show = (id: string) => {
    for (const s of SECTIONS) {
      let pane = panes.get(s.id);
      if (s.id === id && !pane) {
        pane = h("div", { class: "settings-pane", "data-section": s.id });
        panes.set(s.id, pane);
        body.append(pane);
        s.mount(pane);
      }
      if (pane) pane.hidden = s.id !== id;
    }
    for (const b of tabs.querySelectorAll("button")) b.classList.toggle("current", (b as HTMLElement).dataset.section === id);
  };
  for (const s of SECTIONS) tabs.append(h("button", { class: "settings-tab", role: "tab", "data-section": s.id, onclick: () => show(s.id) }, s.label));
  container.append(h("div", { class: "settings-ws" }, h("h2", {}, "设置"), tabs, body));
  show(pendingSection ?? "models");
  pendingSection = null;
  showSection = show;
  return { shown: () => {} };
}

export function installSettings(): void {
  registerWorkspace("settings", mountSettings);
}
