// Keyboard shortcuts: Ctrl on Linux and Windows, Cmd on macOS.

export type Action = "new-note" | "save" | "search" | "quick-switch" | "toggle-preview" | "close-tab" | "next-tab" | "previous-tab" | "escape";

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
  if (!mod || e.altKey) return null;
  const key = e.key.toLowerCase();
  if (key === "tab" || key === "pagedown" || key === "pageup") return key === "pageup" || (key === "tab" && e.shiftKey) ? "previous-tab" : "next-tab";
  if (key === "w" && !e.shiftKey) return "close-tab";
  if (key === "n" && !e.shiftKey) return "new-note";
  if (key === "s" && !e.shiftKey) return "save";
  if (key === "f" && e.shiftKey) return "search";
  if ((key === "p" || key === "o") && !e.shiftKey) return "quick-switch";
  if (key === "e" && !e.shiftKey) return "toggle-preview";
  return null;
}
