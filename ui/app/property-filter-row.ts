// The property filter's row under the search box: a toggle beside the box
// opens it; pick a property and, if wanted, a value, and search results keep
// only the notes that match (with no search text the matching notes are
// listed by themselves). The row draws what the filter holds and changes it
// only through its named updates.
import "./property-filter.css";
import { h } from "./dom";
import { errorSentence } from "./errors";
import type { PropertyFilter } from "./property-filter";

export function mountPropertyFilter(filter: PropertyFilter, host: Element): HTMLElement {
  const key = h("select", { id: "property-filter-key", class: "prop-filter-key", "aria-label": "属性" }) as HTMLSelectElement;
  const value = h("input", { id: "property-filter-value", class: "text-input prop-filter-value", type: "search", placeholder: "值（可不填）", "aria-label": "属性的值" }) as HTMLInputElement;
  const problem = h("p", { class: "prop-filter-problem muted", role: "status", hidden: true });
  const row = h("div", { id: "property-filter", class: "prop-filter", hidden: true }, key, value,
    h("button", { id: "property-filter-clear", class: "icon-btn", title: "清除属性筛选", onclick: () => close() }, "×"), problem);
  const toggle = h("button", { id: "property-filter-toggle", class: "icon-btn prop-filter-toggle", title: "按属性筛选", "aria-label": "按属性筛选", onclick: () => void open() }, "属性");
  // Reading progress shows once the row has been opened.
  let opened = false;
  filter.subscribe((change) => {
    if (change === "condition") {
      toggle.classList.toggle("active", filter.current !== null);
      return;
    }
    const progress = filter.progress;
    if (!opened || !progress) return;
    problem.hidden = progress.done >= progress.total || progress.total < 50;
    problem.textContent = `正在读取属性：${progress.done}/${progress.total}`;
  });
  const apply = () => filter.choose(key.value ? { key: key.value, value: value.value } : null);
  const close = () => {
    row.hidden = true;
    filter.clear();
  };
  const open = async () => {
    if (!row.hidden) return close();
    row.hidden = false;
    problem.hidden = true;
    opened = true;
    try {
      const keys = await filter.keys();
      if (!keys) return;
      const keep = key.value;
      key.replaceChildren(h("option", { value: "" }, keys.length ? "选择属性…" : "没有笔记设置了属性"), ...keys.map((k) => h("option", { value: k, selected: k === keep }, k)));
      key.focus();
    } catch (error) {
      problem.textContent = errorSentence(error);
      problem.hidden = false;
    }
  };
  key.addEventListener("change", apply);
  let timer: ReturnType<typeof setTimeout> | null = null;
  value.addEventListener("input", () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(apply, 200);
  });
  host.append(toggle);
  host.after(row);
  return row;
}
