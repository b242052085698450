// What "@" in the agent's input offers: the open vault's notes, its other
// files (PDFs, office files, images) and its 随手记 records, each named as a
// person knows it (a record by its text, not its time-stamped file name),
// and the dataset tables, feed items and reader files the other workspaces
// showed.
import { rankPaths } from "../fuzzy";
import { CAPTURE_FOLDER } from "../quick-notes/capture-model";
import type { ContextSource } from "./context-sources";

export interface MentionFile {
  relPath: string;
  name: string;
  stableId: string;
}

export type MentionKind = "note" | "file" | "capture";

export interface MentionItem {
  stableId: string;
  relPath: string;
  label: string;
  kind: MentionKind;
}

export const MENTION_KIND_LABELS: Record<MentionKind, string> = { note: "笔记", file: "文件", capture: "随手记" };

export function mentionKind(relPath: string): MentionKind {
  if (relPath.startsWith(`${CAPTURE_FOLDER}/`) && relPath.endsWith(".md")) return "capture";
  return /\.(md|markdown|txt)$/i.test(relPath) ? "note" : "file";
}

const firstLine = (text: string) => text.trim().split(/\r?\n/)[0]!.replace(/^>\s*/, "").slice(0, 80);

// Up to `limit` items for what follows "@". With nothing typed yet: the
// newest records first, then notes and files by name. Typed: records whose
// text holds it, then names ranked as the quick switcher ranks them.
export function mentionItems(query: string, files: readonly MentionFile[], captureTexts: ReadonlyMap<string, string>, limit = 8): MentionItem[] {
  const item = (f: MentionFile): MentionItem => {
    const kind = mentionKind(f.relPath);
    const text = kind === "capture" ? captureTexts.get(f.stableId) : undefined;
    return { stableId: f.stableId, relPath: f.relPath, kind, label: text ? firstLine(text) || f.name : f.name };
  };
  const captures = files.filter((f) => mentionKind(f.relPath) === "capture").sort((a, b) => b.relPath.localeCompare(a.relPath));
  const q = query.trim().toLowerCase();
  if (q === "") {
    const rest = files.filter((f) => mentionKind(f.relPath) !== "capture").sort((a, b) => a.name.localeCompare(b.name));
    return [...captures, ...rest].slice(0, limit).map(item);
  }
  const byText = captures.filter((f) => (captureTexts.get(f.stableId) ?? "").toLowerCase().includes(q));
  const taken = new Set(byText.map((f) => f.relPath));
  const byPath = new Map(files.map((f) => [f.relPath, f]));
  const byName = rankPaths(query, [...byPath.keys()], limit).filter((p) => !taken.has(p)).map((p) => byPath.get(p)!);
  return [...byText, ...byName].slice(0, limit).map(item);
}

// Up to `limit` of the other workspaces' sources whose label holds `query`
// (in any case), newest first.
export function sourceMentions(query: string, sources: readonly ContextSource[], limit = 5): ContextSource[] {
  const q = query.trim().toLowerCase();
  return sources.filter((s) => q === "" || s.label.toLowerCase().includes(q)).slice(0, limit);
}
