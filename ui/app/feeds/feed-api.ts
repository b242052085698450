// The feed commands of the desktop core: feed_rpc under a view session, and
// the activation of the feed application that admits it. A session outdated
// by a new activation is opened again once, transparently.
import { CommandError } from "../bridge";
import { commands, nameOf } from "../commands";

export interface Subscription {
  id: string;
  title: string;
  feedUrl: string;
  folder: string;
  paused: boolean;
  frequency?: string;
  lastFetchedAt?: string | null;
  signalCount: number;
  diagnosis: string;
  lastError: string | null;
  nextFetchAt: string | null;
  initialFetchStatus?: string | null;
  initialFetchCode?: string | null;
  // The fetched document's own title, on a subscription just made.
  feedTitle?: string;
}

export interface SignalItem {
  id: string;
  title: string;
  sourceName?: string;
  sourceId?: string;
  status: string;
  publishedAt?: string;
  summary?: string;
  url?: string;
  duplicateGroup?: string | null;
  duplicateCount?: number;
}

export interface Signal extends SignalItem {
  url: string;
  content: string;
  author?: string;
  revision: string;
  sourceType?: string;
}

// A capture receipt as the store lists it.
export interface Receipt {
  id: string;
  signalId: string;
  signalTitle: string;
  url: string;
  status: string; // "prepared", "completed", "failed_recoverable"
  createdAt: string;
  capturedAt: string | null;
  rawPath: string | null;
  targetRecentId: string | null;
}

export interface DuplicateMember {
  signalId: string;
  title: string;
  sourceName: string;
  url: string;
  publishedAt: string;
  status: string;
  matchType: string | null;
  isCanonical: boolean;
}

export interface DuplicateGroup {
  groupId: string;
  canonicalId: string;
  matchReason: string;
  members: DuplicateMember[];
}

export interface SignalList {
  items: SignalItem[];
}

// The decisions the list offers, as the store names them.
export const TRIAGE: { action: string; label: string; title: string }[] = [
  { action: "dismiss", label: "已读", title: "标为已读" },
  { action: "later", label: "稍后读", title: "留待稍后阅读" },
  { action: "save", label: "收藏", title: "收藏这一条" },
];

export const STATUS_LABELS: Record<string, string> = {
  unseen: "未读",
  saved: "已收藏",
  later: "稍后读",
  dismissed: "已读",
  promoted: "已收录",
  expired: "已过期",
};

interface Snapshot {
  applications?: { packageId?: string; activeTuple?: Record<string, unknown> }[];
}

// Module-local: the page's one feed view session, opened and closed only by the calls below.
let session: string | null = null;

async function activeTuple(): Promise<Record<string, unknown>> {
  const snapshot = await commands.vesko_rpc_v1<Snapshot>({
    method: "action",
    input: { action: { type: "enable", extensionId: "ostrel.feed", idempotencyKey: crypto.randomUUID() } },
  });
  const app = snapshot.applications?.find((a) => a.packageId === "ostrel.feed");
  if (!app?.activeTuple) throw new CommandError(nameOf(commands.feed_rpc), { code: null, message: "订阅功能未启用", path: null });
  return app.activeTuple;
}

async function openSession(): Promise<string> {
  const tuple = await activeTuple();
  const opened = await commands.feed_rpc<{ sessionRef: string }>({ method: "feed.session.open", input: { activeTuple: tuple } });
  session = opened.sessionRef;
  return session;
}

function outdated(error: unknown): boolean {
  return error instanceof CommandError && error.failure.message === "feed_generation_unavailable";
}

export async function feed<T>(method: string, input: Record<string, unknown> = {}): Promise<T> {
  const ref = session ?? (await openSession());
  try {
    return await commands.feed_rpc<T>({ method, input: { ...input, sessionRef: ref } });
  } catch (error) {
    if (!outdated(error)) throw error;
    const fresh = await openSession();
    return await commands.feed_rpc<T>({ method, input: { ...input, sessionRef: fresh } });
  }
}

export function forgetSession(): void {
  session = null;
}

// Ends the view session in the core, which keeps at most sixteen of them;
// the next call opens a new one.
export async function closeSession(): Promise<void> {
  const ref = session;
  session = null;
  // best effort: the session only reads; one the close misses is only held longer.
  if (ref) await commands.feed_rpc({ method: "feed.session.close", input: { sessionRef: ref } }).catch(() => undefined);
}
