// Keyboard shortcuts: Ctrl on Linux and Windows, Cmd on macOS.

export type Action = "new-note" | "save" | "search" | "quick-switch" | "palette" | "toggle-preview" | "close-tab" | "next-tab" | "previous-tab" | "back" | "forward" | "escape";

// What each action is called and the keys that reach it, as the command
// palette lists them. Ctrl+Enter on a task box belongs to the editor.
export const ACTION_LABELS: readonly { action: Exclude<Action, "escape">; label: string; keys: string }[] = [
  { action: "new-note", label: "新建笔记", keys: "Ctrl+N" },
  { action: "save", label: "保存", keys: "Ctrl+S" },
  { action: "search", label: "搜索", keys: "Ctrl+Shift+F" },
  { action: "quick-switch", label: "快速切换", keys: "Ctrl+P" },
  { action: "palette", label: "命令面板", keys: "Ctrl+Shift+P" },
  { action: "toggle-preview", label: "切换预览", keys: "Ctrl+E" },
  { action: "close-tab", label: "关闭标签页", keys: "Ctrl+W" },
  { action: "next-tab", label: "下一个标签页", keys: "Ctrl+Tab" },
  { action: "previous-tab", label: "上一个标签页", keys: "Ctrl+Shift+Tab" },
  { action: "back", label: "后退", keys: "Alt+←" },
  { action: "forward", label: "前进", keys: "Alt+→" },
];

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function actionFor(e: KeyLike): Action | null {
  if (e.key === "Escape") return "escape";
  const mod = e.ctrlKey || e.metaKey;
  if (e.altKey && !mod && !e.shiftKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) return e.key === "ArrowLeft" ? "back" : "forward";
  if (!mod || e.altKey) return null;
  const key = e.key.toLowerCase();
  if (key === "tab" || key === "pagedown" || key === "pageup") return key === "pageup" || (key === "tab" && e.shiftKey) ? "previous-tab" : "next-tab";
  if (key === "w" && !e.shiftKey) return "close-tab";
  if (key === "n" && !e.shiftKey) return "new-note";
  if (key === "s" && !e.shiftKey) return "save";
  if (key === "f" && e.shiftKey) return "search";
  if ((key === "p" || key === "o") && !e.shiftKey) return "quick-switch";
  if (key === "p" && e.shiftKey) return "palette";
  if (key === "e" && !e.shiftKey) return "toggle-preview";
  return null;
}
