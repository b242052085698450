// The reading views of the feed screen, the keys of its triage and the
// rules that keep a list steady while a person works through it.
import type { SignalItem } from "./feed-api";

export interface FeedView {
  id: string;
  label: string;
  view: string; // the store's view name
  status?: string; // a narrower status within that view, kept on the page
}

export const FEED_VIEWS: FeedView[] = [
  { id: "unread", label: "未读", view: "all", status: "unseen" },
  { id: "later", label: "稍后读", view: "later" },
  { id: "saved", label: "收藏", view: "saved" },
  { id: "all", label: "全部", view: "all" },
  { id: "read", label: "已读", view: "dismissed" },
];

export type FeedKeyAction = "next" | "previous" | "open" | "dismiss" | "later" | "save" | "undo" | "original" | "capture" | "pick";

// Single keys without modifiers, as in other feed readers.
const KEYS: Record<string, FeedKeyAction> = {
  j: "next",
  ArrowDown: "next",
  k: "previous",
  ArrowUp: "previous",
  Enter: "open",
  o: "open",
  e: "dismiss",
  m: "dismiss",
  l: "later",
  s: "save",
  u: "undo",
  v: "original",
  c: "capture",
  x: "pick",
};

export function feedKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey">): FeedKeyAction | null {
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  return KEYS[e.key] ?? null;
}

export const KEY_HELP = "快捷键：J/K 上下移动 · Enter 打开 · E 标为已读 · L 稍后读 · S 收藏 · C 存入知识库 · V 在浏览器中打开 · X 选择 · U 撤销";

// The view's items; the open item stays where it was even when its new
// status takes it out of the view, so reading it does not make it jump away.
export function shownItems(items: SignalItem[], view: FeedView, open: SignalItem | null, previous: SignalItem[]): SignalItem[] {
  const kept = view.status ? items.filter((i) => i.status === view.status) : items;
  if (!open || kept.some((i) => i.id === open.id)) return kept;
  const at = previous.findIndex((i) => i.id === open.id);
  if (at < 0) return kept;
  const before = new Set(previous.slice(0, at).map((i) => i.id));
  let index = 0;
  while (index < kept.length && before.has(kept[index]!.id)) index++;
  return [...kept.slice(0, index), open, ...kept.slice(index)];
}

// A name for a new subscription when none is typed: the site's host.
export function defaultTitle(url: string): string {
  try {
    const parsed = new URL(url);
    return parsed.hostname.replace(/^www\./, "") || url;
  } catch {
    return url;
  }
}

// The feed's own title for a subscription just made, when nobody typed a
// name: null when a name was typed, or the feed names itself nothing usable
// (the parser's stand-in for a missing title included). Kept within the 512
// bytes a subscription's name may take.
export function feedOwnName(typed: string, feedTitle: string | null | undefined): string | null {
  if (typed.trim() || typeof feedTitle !== "string") return null;
  let name = feedTitle.replace(/\s+/g, " ").trim();
  if (!name || name === "Untitled Feed") return null;
  const bytes = new TextEncoder();
  while (bytes.encode(name).length > 512) name = Array.from(name).slice(0, -1).join("").trimEnd();
  return name || null;
}

const SORTED: Record<string, string> = { dismiss: "dismissed", save: "saved", later: "later" };

// The store sorts only unread items: one already sorted another way is restored first.
export function needsRestore(status: string, action: string): boolean {
  const target = SORTED[action];
  return target !== undefined && status !== "unseen" && status !== target && (status === "dismissed" || status === "saved" || status === "later");
}

// The subscriptions by folder, in the store's order (folder, then place).
export function foldersOf<T extends { folder: string }>(subs: readonly T[]): { folder: string; subs: T[] }[] {
  const out: { folder: string; subs: T[] }[] = [];
  for (const s of subs) {
    const last = out[out.length - 1];
    if (last && last.folder === s.folder) last.subs.push(s);
    else out.push({ folder: s.folder, subs: [s] });
  }
  return out;
}

// What a move sends as the list it was made against: folder and id of each
// subscription, in list order; the store refuses a move against another.
export function listRevision(subs: readonly { folder: string; id: string }[]): string[] {
  return subs.map((s) => `${s.folder}:${s.id}`);
}

// Unread items, in all and per feed, from the list of every feed's items.
export function unreadCounts(items: readonly Pick<SignalItem, "status" | "sourceId">[]): { total: number; bySource: Map<string, number> } {
  const bySource = new Map<string, number>();
  let total = 0;
  for (const i of items) {
    if (i.status !== "unseen") continue;
    total++;
    if (i.sourceId) bySource.set(i.sourceId, (bySource.get(i.sourceId) ?? 0) + 1);
  }
  return { total, bySource };
}

// A decision on several items: those sorted another way go back to unread
// first, then all of them are sorted; the ones already so are left alone.
export function batchSteps(items: readonly Pick<SignalItem, "id" | "status">[], action: string): { restore: string[]; apply: string[] } {
  const target = SORTED[action];
  const restore = items.filter((i) => needsRestore(i.status, action)).map((i) => i.id);
  const apply = items.filter((i) => i.status !== target).map((i) => i.id);
  return { restore, apply };
}

// The store's name for an image of an article: derived from its address.
export async function imageAssetId(url: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(url)));
  return `img-${Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("").slice(0, 24)}`;
}

// The article's body with each image the store holds shown from its copy
// (the frame loads nothing from the network); the others stay as they are.
export async function withLocalImages(body: string, images: Record<string, string>): Promise<{ html: string; shown: number }> {
  if (Object.keys(images).length === 0 || !body.includes("<img")) return { html: body, shown: 0 };
  const doc = new DOMParser().parseFromString(`<body>${body}</body>`, "text/html");
  let shown = 0;
  for (const img of Array.from(doc.body.querySelectorAll("img"))) {
    const src = img.getAttribute("src");
    if (!src || src.startsWith("data:")) continue;
    const local = images[await imageAssetId(src)];
    if (local && local.startsWith("data:image/")) {
      img.setAttribute("src", local);
      shown++;
    }
  }
  return { html: doc.body.innerHTML, shown };
}
