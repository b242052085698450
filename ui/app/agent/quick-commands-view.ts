// Settings › 快捷指令: add, edit, reorder and remove the "/" commands of the
// agent input, each with a picture of its own if wanted. A write names the
// revision it read, so an edit made elsewhere meanwhile is not lost.
import { commands } from "../commands";
import { clear, h } from "../dom";
import { errorSentence } from "../errors";
import { iconUrl, moveCommand, readQuickDocument, removeCommand, writeQuickDocument } from "./quick-commands";
import type { QuickDocument } from "../wire/agent";

export function mountQuickCommands(container: HTMLElement): void {
  const list = h("ul", { class: "quick-list", "aria-label": "快捷指令" });
  const title = h("input", { class: "quick-title", placeholder: "名称，例如 总结", "aria-label": "名称" }) as HTMLInputElement;
  const prompt = h("textarea", { class: "quick-prompt", rows: 2, placeholder: "发送给智能体的要求", "aria-label": "要求" }) as HTMLTextAreaElement;
  const status = h("p", { class: "quick-status", role: "status" });
  let doc: QuickDocument | null = null;
  let revision = "0";
  let pendingIcon: string | null = null;
  const iconButton = h("button", { class: "btn btn-ghost quick-icon-pick", onclick: () => void pickIcon() }, "选择图标…");

  container.append(h("section", { class: "settings-section quick-view" },
    h("h3", {}, "快捷指令"), h("p", { class: "muted" }, "在智能体输入框中输入 “/” 即可选用。"), list,
    h("div", { class: "quick-form" }, title, prompt, iconButton, h("button", { class: "btn btn-primary quick-add", onclick: () => void add() }, "添加")),
    status));

  const say = (text: string, kind: "info" | "error" = "info") => {
    status.textContent = text;
    status.dataset.kind = kind;
  };

  async function save(next: QuickDocument, done: string): Promise<void> {
    try {
      revision = await writeQuickDocument(next, revision);
      doc = next;
      say(done);
      draw();
    } catch (error) {
      say(errorSentence(error), "error");
      await load();
    }
  }

  async function pickIcon(): Promise<void> {
    try {
      const asset = await commands.quick_command_icon_pick();
      if (!asset) return;
      pendingIcon = asset.ref;
      iconButton.textContent = "已选择图标";
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  async function add(): Promise<void> {
    if (!doc) return;
    if (!title.value.trim() || !prompt.value.trim()) {
      say("请填写名称和要求。", "error");
      return;
    }
    const next = { ...doc, commands: [...doc.commands, { id: crypto.randomUUID(), title: title.value.trim(), prompt: prompt.value.trim(), iconRef: pendingIcon }] };
    title.value = "";
    prompt.value = "";
    pendingIcon = null;
    iconButton.textContent = "选择图标…";
    await save(next, "已添加。");
  }

  function draw(): void {
    clear(list);
    if (!doc) return;
    for (const c of doc.commands) {
      const img = h("span", { class: "quick-icon", "aria-hidden": "true" }, "/");
      // An icon that cannot be read keeps the "/" placeholder.
      if (c.iconRef) void iconUrl(c.iconRef).then((url) => img.replaceWith(h("img", { class: "quick-icon", src: url, alt: "" }))).catch(() => {});
      list.append(h("li", { class: "quick-item", "data-id": c.id }, img,
        h("span", { class: "quick-item-title" }, c.title), h("span", { class: "quick-item-prompt muted" }, c.prompt),
        h("button", { class: "icon-btn", title: "上移", onclick: () => void save(moveCommand(doc!, c.id, -1), "已调整顺序。") }, "↑"),
        h("button", { class: "icon-btn", title: "下移", onclick: () => void save(moveCommand(doc!, c.id, 1), "已调整顺序。") }, "↓"),
        h("button", { class: "btn btn-ghost quick-remove", onclick: () => void save(removeCommand(doc!, c.id), `已删除“${c.title}”。`) }, "删除")));
    }
  }

  async function load(): Promise<void> {
    try {
      const read = await readQuickDocument();
      doc = read.doc;
      revision = read.revision;
      draw();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }
  void load();
}
