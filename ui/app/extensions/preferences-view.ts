// The 外观, 编辑器 and 关于 sections of 设置: each choice takes effect at once.
import { h } from "../dom";
import { applyPreferences, FONT_SIZES, preferences, writePreferences, type Preferences } from "./preferences";
import { browserStorage } from "../drafts";

declare const __OSTREL_VERSION__: string;

function choice<K extends keyof Preferences>(key: K, label: string, options: [Preferences[K], string][]): HTMLElement {
  const select = h("select", { class: "text-input", id: `pref-${key}`, "aria-label": label }) as HTMLSelectElement;
  for (const [value, text] of options) select.append(h("option", { value: String(value) }, text));
  select.value = String(preferences()[key]);
  select.addEventListener("change", () => {
    const picked = options.find(([v]) => String(v) === select.value);
    if (!picked) return;
    const next = { ...preferences(), [key]: picked[0] };
    writePreferences(browserStorage(), next);
    applyPreferences(next);
  });
  return h("label", { class: "field pref-row" }, h("span", {}, label), select);
}

export function mountAppearance(el: HTMLElement): void {
  el.append(h("section", { class: "settings-section" },
    h("h3", {}, "外观"),
    choice("theme", "主题", [["system", "跟随系统"], ["light", "浅色"], ["dark", "深色"]]),
    choice("font", "笔记字体", [["sans", "无衬线"], ["serif", "衬线"], ["mono", "等宽"]]),
    choice("fontSize", "字号", FONT_SIZES.map((s) => [s, `${s} 像素`] as [number, string])),
    h("p", { class: "muted" }, "设置立即生效，保存在应用数据目录中，不会写进你的知识库。")));
}

export function mountEditorPreferences(el: HTMLElement): void {
  el.append(h("section", { class: "settings-section" },
    h("h3", {}, "编辑器"),
    choice("lineWidth", "行宽", [["narrow", "窄"], ["medium", "适中"], ["wide", "宽"], ["full", "铺满"]]),
    choice("showMarks", "Markdown 标记", [[false, "只在正在编辑的行显示"], [true, "总是显示"]]),
    choice("autosave", "自动保存", [[true, "停止输入片刻后自动保存"], [false, "只在按 Ctrl+S 或离开笔记时保存"]])));
}

export function mountAbout(el: HTMLElement): void {
  el.append(h("section", { class: "settings-section" },
    h("h3", {}, "关于"),
    h("p", { id: "about-version" }, `Ostrel ${typeof __OSTREL_VERSION__ === "string" ? __OSTREL_VERSION__ : ""}`.trim()),
    h("p", { class: "muted" }, "更新内容见帮助中心的“更新日志”。")));
}
