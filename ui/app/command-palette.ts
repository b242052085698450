// The command palette (Ctrl+Shift+P): every action of the window by name,
// with the keys that reach it, found by typing part of the name.
import { dialog, h } from "./dom";
import { mountPicker } from "./picker";
import { rankPaths } from "./fuzzy";

export interface PaletteEntry {
  id: string;
  label: string;
  keys?: string;
  run: () => void | Promise<void>;
}

// All entries in their order for an empty query; otherwise those whose
// label holds the typed letters in order, the closest first.
export function rankEntries(query: string, entries: readonly PaletteEntry[]): PaletteEntry[] {
  if (query.trim() === "") return [...entries];
  const byLabel = new Map(entries.map((e) => [e.label, e]));
  return rankPaths(query, [...byLabel.keys()], entries.length).map((l) => byLabel.get(l)!);
}

export async function openPalette(entries: readonly PaletteEntry[]): Promise<void> {
  if (document.getElementById("command-palette")) return;
  const input = h("input", { class: "text-input", id: "palette-input", type: "text", placeholder: "输入命令的名称…", spellcheck: "false", autocomplete: "off" });
  const list = h("div", { class: "quick-list", role: "listbox" });
  const d = dialog<string>("命令面板", h("div", { class: "quick" }, input, list), [], { id: "command-palette" });
  d.root.classList.add("dialog-quick");
  mountPicker(input, list, {
    rows: (query) => rankEntries(query, entries),
    draw: (e, active) => h("div", { class: `quick-item palette-item${active ? " active" : ""}`, role: "option", "data-id": e.id }, h("span", { class: "quick-name" }, e.label), e.keys ? h("kbd", { class: "palette-keys" }, e.keys) : ""),
    empty: () => h("div", { class: "results-empty" }, "没有这个名称的命令"),
    take: (e) => d.close(e.id),
  });
  input.focus();
  const picked = await d.done;
  const entry = entries.find((e) => e.id === picked);
  if (entry) await entry.run();
}
