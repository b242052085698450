// What the workspace's areas share: failure texts, times, highlighted spans
// and the keys they keep in local storage.
import { errorSentence } from "./errors";
import { h } from "./dom";
import { splitHighlight } from "./highlight";
import { isMarkdown, stem } from "./paths";

export type SaveState = "clean" | "dirty" | "saving" | "conflict";

export interface OpenDocument {
  stableId: string;
  relPath: string;
  baseHash: string;
  state: SaveState;
}

// A place in a note's text to select on opening it (a search hit).
export interface TextJump {
  line: number;
  column: number;
  length: number;
}

export const AUTOSAVE_MS = 1200;
export const SEARCH_DEBOUNCE_MS = 120;
export const HOME_CONFIRMED_KEY = "ostrel.homeConfirmed";
export const LAST_VAULT_KEY = "ostrel.lastVault";
export const PREVIEW_KEY = "ostrel.preview";
export const LAST_DOC_KEY = "ostrel.lastDocument.";
export const QUICK_SWITCH_LIMIT = 5000;

// A file dragged out of the tree: the drag's data under this type.
export const VAULT_FILE_TYPE = "application/x-ostrel-vault-file";
export interface DraggedVaultFile {
  recentId: string;
  stableId: string;
  relPath: string;
  name: string;
}

export function draggedVaultFile(data: string): DraggedVaultFile | null {
  try {
    const v = JSON.parse(data) as Partial<DraggedVaultFile>;
    return typeof v.recentId === "string" && typeof v.stableId === "string" && typeof v.relPath === "string" && typeof v.name === "string"
      ? { recentId: v.recentId, stableId: v.stableId, relPath: v.relPath, name: v.name } : null;
  } catch {
    return null;
  }
}

// Every failure the workspace shows is a sentence with a next step.
export function failureText(error: unknown): string {
  return errorSentence(error);
}

export function formatTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function highlighted(text: string, start: number, end: number): HTMLElement {
  const span = h("span", { class: "hl-text" });
  for (const part of splitHighlight(text, start, end)) span.append(part.hit ? h("mark", {}, part.text) : part.text);
  return span;
}

export function shownName(name: string): string {
  return isMarkdown(name) ? stem(name) : name;
}
