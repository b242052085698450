// A small menu at the cursor that a typed prefix opens (`[[` for a link,
// `/` for an element): arrows move, Enter or Tab picks, Escape closes, a
// click picks. Each trigger says what it matches before the cursor, what it
// offers and what a pick puts in the text.
import { Prec } from "@codemirror/state";
import { EditorView, keymap, ViewPlugin, type ViewUpdate } from "@codemirror/view";
import { h } from "./dom";

export interface MenuOption {
  label: string;
  detail?: string;
  key: string;
}

export interface MenuTrigger<O extends MenuOption> {
  id: string;
  // Where the trigger starts in the line and what was typed after it.
  match(before: string, line: { from: number; text: string }): { at: number; query: string } | null;
  options(query: string): O[] | Promise<O[]>;
  // The text a pick replaces the trigger and its query with (from `from` to the cursor).
  apply(view: EditorView, option: O, from: number, to: number): void;
}

interface Open {
  trigger: MenuTrigger<MenuOption>;
  from: number;
  query: string;
  options: MenuOption[];
  active: number;
}

export function inlineMenu(triggers: MenuTrigger<MenuOption>[]) {
  class MenuView {
    open: Open | null = null;
    readonly box = h("div", { class: "inline-menu", role: "listbox", hidden: true });
    seq = 0;
    closed: number | null = null; // the trigger start Escape closed, not offered again

    constructor(readonly view: EditorView) {
      document.body.append(this.box);
      this.box.addEventListener("mousedown", (e) => {
        const item = (e.target as HTMLElement).closest<HTMLElement>(".inline-option");
        if (!item) return;
        e.preventDefault();
        this.pick(Number(item.dataset.index));
      });
    }

    update(u: ViewUpdate) {
      if (u.docChanged || u.selectionSet || u.focusChanged) this.check();
    }

    check() {
      const { state } = this.view;
      const sel = state.selection.main;
      if (!sel.empty || !this.view.hasFocus) return this.close();
      const line = state.doc.lineAt(sel.head);
      const before = line.text.slice(0, sel.head - line.from);
      for (const trigger of triggers) {
        const m = trigger.match(before, line);
        if (!m) continue;
        const from = line.from + m.at;
        if (this.closed === from) return this.hide();
        const mine = ++this.seq;
        void Promise.resolve(trigger.options(m.query)).then((options) => {
          if (mine !== this.seq) return;
          if (options.length === 0) return this.hide();
          const keep = this.open?.trigger === trigger && this.open.from === from ? Math.min(this.open.active, options.length - 1) : 0;
          this.open = { trigger, from, query: m.query, options, active: this.open?.query === m.query ? keep : 0 };
          this.draw();
        });
        return;
      }
      this.close();
    }

    hide() {
      this.seq++;
      this.open = null;
      // Called on every key: an unchanged box is left alone, so typing restyles nothing.
      if (!this.box.hidden) this.box.hidden = true;
    }

    close() {
      this.closed = null;
      this.hide();
    }

    draw() {
      const open = this.open;
      if (!open) return;
      this.box.replaceChildren(
        ...open.options.map((o, i) =>
          h("div", { class: `inline-option${i === open.active ? " active" : ""}`, role: "option", "aria-selected": String(i === open.active), "data-index": String(i), "data-key": o.key },
            h("span", { class: "inline-label" }, o.label), o.detail ? h("span", { class: "inline-detail" }, o.detail) : null)),
      );
      this.box.dataset.trigger = open.trigger.id;
      this.view.requestMeasure({
        read: (view) => view.coordsAtPos(open.from),
        write: (at) => {
          if (!at || this.open !== open) return;
          this.box.hidden = false;
          const below = at.bottom + 4;
          const height = this.box.offsetHeight;
          this.box.style.left = `${Math.max(4, Math.min(at.left, window.innerWidth - this.box.offsetWidth - 4))}px`;
          this.box.style.top = `${below + height > window.innerHeight ? Math.max(4, at.top - height - 4) : below}px`;
        },
      });
    }

    move(by: number): boolean {
      if (!this.open) return false;
      const n = this.open.options.length;
      this.open.active = (this.open.active + by + n) % n;
      this.draw();
      return true;
    }

    pick(index = this.open?.active ?? 0): boolean {
      const open = this.open;
      const option = open?.options[index];
      if (!open || !option) return false;
      this.hide();
      open.trigger.apply(this.view, option, open.from, this.view.state.selection.main.head);
      return true;
    }

    escape(): boolean {
      if (!this.open) return false;
      this.closed = this.open.from;
      this.hide();
      return true;
    }

    destroy() {
      this.box.remove();
    }
  }
  const plugin = ViewPlugin.fromClass(MenuView);
  const run = (f: (p: MenuView) => boolean) => (view: EditorView) => {
    const p = view.plugin(plugin);
    return p ? f(p) : false;
  };
  return [
    plugin,
    Prec.highest(
      keymap.of([
        { key: "ArrowDown", run: run((p) => p.move(1)) },
        { key: "ArrowUp", run: run((p) => p.move(-1)) },
        { key: "Enter", run: run((p) => p.pick()) },
        { key: "Tab", run: run((p) => p.pick()) },
        { key: "Escape", run: run((p) => p.escape()) },
      ]),
    ),
  ];
}
