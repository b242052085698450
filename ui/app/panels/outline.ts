// The outline: the note's headings, each a jump to its line.
import { h } from "../dom";
import type { RightPanel } from "../shell/right-panel";
import { registerPanel } from "../shell/workspaces";

export interface Heading {
  level: number;
  text: string;
  line: number; // 1-based
}

// ATX headings outside fenced code and the front matter.
export function headingsOf(text: string): Heading[] {
  const out: Heading[] = [];
  const lines = text.split("\n");
  let fence: string | null = null;
  let i = 0;
  if (lines[0]?.trim() === "---") {
    const end = lines.findIndex((l, n) => n > 0 && (l.trim() === "---" || l.trim() === "..."));
    if (end > 0) i = end + 1;
  }
  for (; i < lines.length; i++) {
    const l = lines[i]!;
    const f = /^\s{0,3}(```+|~~~+)/.exec(l);
    if (f) {
      if (fence === null) fence = f[1]![0]!;
      else if (f[1]![0] === fence) fence = null;
      continue;
    }
    if (fence !== null) continue;
    const m = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/.exec(l);
    if (m && m[2]) out.push({ level: m[1]!.length, text: m[2], line: i + 1 });
  }
  return out;
}

// After an edit: the outline follows the text, a moment later.
export function outlineFollower(panel: RightPanel): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return () => {
    if (panel.current() !== "outline") return;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => panel.refresh(), 400);
  };
}

export function installOutline(): void {
  registerPanel({
    id: "outline",
    label: "大纲",
    render(container, ctx) {
      if (!ctx.document()) {
        container.append(h("p", { class: "muted panel-empty" }, "打开一篇笔记后，这里列出它的标题。"));
        return;
      }
      const heads = headingsOf(ctx.text());
      if (heads.length === 0) {
        container.append(h("p", { class: "muted panel-empty" }, "这篇笔记还没有标题。用 # 开头的行会出现在这里。"));
        return;
      }
      const top = Math.min(...heads.map((x) => x.level));
      const list = h("div", { class: "outline", id: "outline" });
      for (const x of heads) {
        list.append(h("button", { class: "outline-item", style: `--level:${x.level - top}`, "data-line": x.line, onclick: () => ctx.jumpToLine(x.line) }, x.text));
      }
      container.append(list);
    },
  });
}
