// What `/` at the start of a line offers: a table, an image, a video or an
// audio file. A table is written in place; the others are picked from disk
// and stored as attachments by the host before their link goes in.
import type { EditorView } from "@codemirror/view";
import type { MenuOption, MenuTrigger } from "./inline-menu";

export type SlashKind = "table" | "image" | "video" | "audio";

export interface SlashItem extends MenuOption {
  kind: SlashKind;
  words: string[];
}

export const SLASH_ITEMS: SlashItem[] = [
  { key: "table", kind: "table", label: "表格", detail: "三列的 Markdown 表格", words: ["表格", "table", "biaoge"] },
  { key: "image", kind: "image", label: "图片", detail: "选择图片，存入附件", words: ["图片", "image", "img", "tupian"] },
  { key: "video", kind: "video", label: "视频", detail: "最大 512 MiB，可选封面", words: ["视频", "video", "shipin"] },
  { key: "audio", kind: "audio", label: "音频", detail: "最大 512 MiB", words: ["音频", "audio", "yinpin"] },
];

export const TABLE_SKELETON = "| 列 1 | 列 2 | 列 3 |\n| --- | --- | --- |\n|  |  |  |\n";

// `/` typed at a line's start (after any indentation), and what follows it.
export function slashQuery(before: string): { at: number; query: string } | null {
  const m = /^(\s*)\/(\S*)$/.exec(before);
  return m ? { at: m[1]!.length, query: m[2]! } : null;
}

export function slashOptions(query: string): SlashItem[] {
  const q = query.toLowerCase();
  return SLASH_ITEMS.filter((item) => item.words.some((w) => w.startsWith(q)));
}

// Picks a file of the kind and gives the Markdown for it, or null when the
// user cancelled (a failure is reported by the picker itself).
export type MediaPicker = (kind: Exclude<SlashKind, "table">) => Promise<string | null>;

export function slashTrigger(pick: MediaPicker): MenuTrigger<SlashItem> {
  return {
    id: "slash",
    match: (before) => slashQuery(before),
    options: (query) => slashOptions(query),
    apply: (view: EditorView, item, from, to) => {
      if (item.kind === "table") {
        // The first header cell is selected, to be typed over.
        view.dispatch({ changes: { from, to, insert: TABLE_SKELETON }, selection: { anchor: from + 2, head: from + 5 }, userEvent: "input.complete" });
        return;
      }
      view.dispatch({ changes: { from, to, insert: "" }, userEvent: "delete" });
      void pick(item.kind).then((markdown) => {
        if (markdown) view.dispatch(view.state.replaceSelection(markdown));
        view.focus();
      });
    },
  };
}
