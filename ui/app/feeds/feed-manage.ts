// The feed screen's dialogs that manage rather than read: one
// subscription's details and actions (refresh it alone, pause or resume it,
// move it to another folder, unsubscribe), the statistics of today and of
// the store, the duplicate groups with keeping one of each, and the list of
// captures into vaults with retrying the ones that did not finish.
import { clear, confirmDialog, dialog, h, notify, withProgress } from "../dom";
import { errorSentence, sentenceForCode } from "../errors";
import { commands } from "../commands";
import type { VaultEntry } from "../wire/vault";
import { feed, STATUS_LABELS } from "./feed-api";
import type { DuplicateGroup, Receipt, SignalItem, Subscription } from "./feed-api";
import { listRevision } from "./feed-views";

export const DEFAULT_FOLDER = "未分组";

const when = (iso: string | null | undefined) => (iso ? new Date(iso).toLocaleString("zh-CN", { hour12: false }) : "还没有");

// Moves a subscription into `folder`, before `beforeId` or at its end,
// against the list as it was read.
export async function moveSubscription(all: readonly Subscription[], id: string, folder: string, beforeId: string | null): Promise<void> {
  const input: Record<string, unknown> = { id, folder, expectedRevision: listRevision(all) };
  if (beforeId) input.beforeId = beforeId;
  await feed("feed.subscription.move", { input });
}

// Refreshes one subscription; the sentence for the status line.
export async function refreshOne(sub: Subscription): Promise<string> {
  const done = await withProgress(`正在刷新“${sub.title}”…`, () => feed<{ newSignals: number }>("feed.fetch.refresh_one", { subscriptionId: sub.id }));
  return `“${sub.title}”已刷新：新条目 ${done.newSignals}`;
}

export async function unsubscribe(sub: Subscription): Promise<boolean> {
  const ok = await confirmDialog("退订", `退订“${sub.title}”后不再获取它的更新，它的条目也从列表中移除；已存入知识库的笔记不受影响。`, "退订", true);
  if (!ok) return false;
  await feed("feed.subscription.delete", { id: sub.id });
  return true;
}

export async function setPaused(sub: Subscription, paused: boolean): Promise<void> {
  await feed("feed.subscription.update", { id: sub.id, patch: { paused } });
}

export interface DetailActions {
  all: () => readonly Subscription[];
  unread: (sub: Subscription) => number;
  changed: (status: string) => void;
  rename: (sub: Subscription) => Promise<void>;
}

// The details of one subscription with everything that can be done to it.
export function showSubscription(sub: Subscription, act: DetailActions): void {
  const folders = [...new Set([DEFAULT_FOLDER, ...act.all().map((s) => s.folder)])];
  const select = h("select", { id: "feed-move-folder", class: "ds-select", "aria-label": "文件夹" },
    ...folders.map((f) => h("option", { value: f, selected: f === sub.folder }, f)),
    h("option", { value: "" }, "新文件夹…")) as HTMLSelectElement;
  const fresh = h("input", { id: "feed-move-new", class: "text-input", type: "text", placeholder: "新文件夹的名称", "aria-label": "新文件夹的名称", hidden: true }) as HTMLInputElement;
  select.addEventListener("change", () => {
    fresh.hidden = select.value !== "";
    if (!fresh.hidden) fresh.focus();
  });
  const problem = h("p", { class: "field-error", role: "alert", hidden: true });
  const fail = (error: unknown) => {
    problem.textContent = errorSentence(error);
    problem.hidden = false;
  };
  const run = (work: () => Promise<string | null>) => async () => {
    problem.hidden = true;
    try {
      const status = await work();
      d.close(null);
      if (status !== null) act.changed(status);
    } catch (error) {
      fail(error);
    }
  };
  const rows: [string, string][] = [
    ["地址", sub.feedUrl],
    ["文件夹", sub.folder],
    ["条目", String(sub.signalCount)],
    ["未读", String(act.unread(sub))],
    ["上次获取", when(sub.lastFetchedAt)],
    ["下次获取", sub.paused ? "已暂停" : when(sub.nextFetchAt)],
    ["状态", sub.lastError ? `获取失败：${sentenceForCode(sub.lastError) ?? sub.lastError}` : sub.paused ? "已暂停更新" : "正常"],
  ];
  const body = h("div", { class: "fd-detail" },
    h("dl", { class: "fd-detail-rows" }, ...rows.flatMap(([k, v]) => [h("dt", {}, k), h("dd", { "data-row": k }, v)])),
    h("div", { class: "fd-detail-actions" },
      h("button", { id: "feed-refresh-one", class: "btn", disabled: sub.paused, title: sub.paused ? "已暂停的订阅要先恢复更新" : "只刷新这一个订阅", onclick: run(() => refreshOne(sub)) }, "立即刷新"),
      h("button", { id: "feed-pause", class: "btn", onclick: run(async () => { await setPaused(sub, !sub.paused); return sub.paused ? `已恢复更新“${sub.title}”` : `已暂停更新“${sub.title}”`; }) }, sub.paused ? "恢复更新" : "暂停更新"),
      h("button", { id: "feed-rename", class: "btn", onclick: run(async () => { d.close(null); await act.rename(sub); return null; }) }, "重命名"),
      h("button", { id: "feed-unsubscribe", class: "btn btn-danger", onclick: async () => {
        // Asked in a dialog of its own, so this one closes first.
        d.close(null);
        try {
          if (await unsubscribe(sub)) act.changed(`已退订“${sub.title}”`);
        } catch (error) {
          notify(errorSentence(error), "error", "没能退订");
        }
      } }, "退订")),
    h("div", { class: "fd-detail-move" },
      h("label", { class: "field" }, h("span", {}, "移到文件夹"), select), fresh,
      h("button", { id: "feed-move", class: "btn", onclick: run(async () => {
        const folder = select.value === "" ? fresh.value.trim() : select.value;
        if (!folder) throw new Error("请填写新文件夹的名称。");
        if (folder === sub.folder) return null;
        await moveSubscription(act.all(), sub.id, folder, null);
        return `已把“${sub.title}”移到“${folder}”`;
      }) }, "移动")),
    problem);
  const d = dialog("订阅设置", body, [{ label: "关闭", value: "close" }], { id: "feed-detail-dialog" });
}

interface TodayStats {
  processed: number;
  saved: number;
  dismissed: number;
  later: number;
}

interface DedupStats {
  totalSignals: number;
  uniqueSignals: number;
  duplicateGroups: number;
  deduplicatedSignals: number;
}

// Today's work and the store's counts, with a line per feed.
export async function showStatistics(subs: readonly Subscription[], unread: (sub: Subscription) => number): Promise<void> {
  const [today, dedup] = await Promise.all([feed<TodayStats>("feed.stats.today"), feed<DedupStats>("feed.dedup.stats")]);
  const cell = (text: string | number, key?: string) => h("td", key ? { "data-stat": key } : {}, String(text));
  const body = h("div", { class: "fd-stats" },
    h("h3", {}, "今天"),
    h("p", { id: "feed-stats-today" }, `处理了 ${today.processed} 条：收藏 ${today.saved}，已读 ${today.dismissed}，稍后读 ${today.later}。`),
    h("h3", {}, "全部条目"),
    h("p", { id: "feed-stats-dedup" }, `共 ${dedup.totalSignals} 条，其中 ${dedup.uniqueSignals} 条没有重复；另外 ${dedup.deduplicatedSignals} 条归入过 ${dedup.duplicateGroups} 组重复，列表里每组只显示一条。`),
    h("h3", {}, "各订阅"),
    h("table", { class: "fd-stats-table" },
      h("thead", {}, h("tr", {}, h("th", {}, "订阅"), h("th", {}, "条目"), h("th", {}, "未读"), h("th", {}, "上次获取"), h("th", {}, "状态"))),
      h("tbody", {}, ...subs.map((s) => h("tr", { "data-subscription-id": s.id },
        cell(s.title), cell(s.signalCount, "signals"), cell(unread(s), "unread"), cell(when(s.lastFetchedAt)),
        cell(s.lastError ? "获取失败" : s.paused ? "已暂停" : "正常"))))));
  await dialog("统计", body, [{ label: "关闭", value: "close" }], { id: "feed-stats-dialog", wide: true }).done;
}

// Every group among `items` (the list of all feeds' items, one per group),
// with more than one member still listed.
async function groupsOf(items: readonly SignalItem[]): Promise<DuplicateGroup[]> {
  const groups: DuplicateGroup[] = [];
  const seen = new Set<string>();
  for (const item of items) {
    if (!item.duplicateGroup || seen.has(item.duplicateGroup)) continue;
    seen.add(item.duplicateGroup);
    const group = await feed<DuplicateGroup | null>("feed.dedup.group", { signalId: item.id });
    // A member deleted after it was captured stays in the store, in no list.
    const members = group?.members.filter((m) => m.status !== "expired") ?? [];
    if (group && members.length > 1) groups.push({ ...group, members });
  }
  return groups;
}

const REASONS: Record<string, string> = { guid: "条目标识相同", doi: "DOI 相同", hash: "标题和作者相同", url: "网址相同" };

// The duplicate groups; keeping one member deletes the others of its group.
export async function showDuplicates(items: () => Promise<SignalItem[]>, changed: (status: string) => void, names: ReadonlyMap<string, string>, only?: string): Promise<void> {
  const list = h("div", { id: "feed-duplicates", class: "fd-dups" }, h("p", { class: "muted" }, "正在查找重复的条目…"));
  const d = dialog("重复的条目", list, [{ label: "关闭", value: "close" }], { id: "feed-dup-dialog", wide: true });
  const render = async () => {
    let groups: DuplicateGroup[];
    try {
      const all = await items();
      groups = await groupsOf(only ? all.filter((i) => i.id === only || i.duplicateGroup === only) : all);
    } catch (error) {
      clear(list);
      list.append(h("p", { class: "field-error" }, errorSentence(error)));
      return;
    }
    // Each member by its feed's name as it stands now, not as it was when
    // the item came.
    const feedOf = new Map<string, string>();
    await Promise.all(groups.flatMap((g) => g.members).map(async (m) => {
      // An item whose signal cannot be read is listed without its feed's name.
      const signal = await feed<{ sourceId?: string }>("feed.signal.get", { id: m.signalId }).catch(() => null);
      const name = signal?.sourceId ? names.get(signal.sourceId) : undefined;
      if (name) feedOf.set(m.signalId, name);
    }));
    clear(list);
    list.dataset.groups = String(groups.length);
    if (groups.length === 0) {
      list.append(h("p", { class: "fd-empty muted" }, "没有重复的条目。同一篇文章从几个订阅来时，会在这里归为一组。"));
      return;
    }
    for (const g of groups) {
      list.append(h("section", { class: "fd-dup-group", "data-group-id": g.groupId },
        h("p", { class: "muted" }, `${g.members.length} 条是同一篇（${REASONS[g.matchReason] ?? "网址相同"}）。保留一条，其余的从列表中删除：`),
        ...g.members.map((m) => h("div", { class: "fd-dup-member", "data-signal-id": m.signalId },
          h("div", { class: "fd-dup-text" },
            h("strong", {}, m.title),
            h("span", { class: "muted" }, ` ${feedOf.get(m.signalId) ?? m.sourceName} · ${m.publishedAt.slice(0, 10)} · ${STATUS_LABELS[m.status] ?? m.status}${m.isCanonical ? " · 列表中显示的一条" : ""}`)),
          h("button", { class: "btn fd-dup-keep", onclick: () => void keep(g, m.signalId) }, "保留这一条")))));
    }
  };
  const keep = async (g: DuplicateGroup, kept: string) => {
    const others = g.members.filter((m) => m.signalId !== kept).map((m) => m.signalId);
    try {
      await feed("feed.signal.delete", { signalIds: others });
      changed(`已保留一条，删除了 ${others.length} 条重复的条目`);
      await render();
    } catch (error) {
      notify(errorSentence(error), "error", "没能删除重复的条目");
    }
  };
  await render();
  await d.done;
}

const CAPTURE_STATUS: Record<string, string> = { completed: "已存入", failed_recoverable: "没有完成", prepared: "没有完成" };

// The captures into vaults, newest first, each opened for reading by its
// title; one that did not finish is published again with its stored
// request (no second note), and one made before captures kept their vault
// is given one.
export async function showCaptures(changed: (status: string) => void, open: (signalId: string) => void): Promise<void> {
  const list = h("div", { id: "feed-captures", class: "fd-captures" });
  const d = dialog("存入记录", list, [{ label: "关闭", value: "close" }], { id: "feed-captures-dialog", wide: true });
  let vaults: VaultEntry[] = [];
  const render = async () => {
    let receipts: Receipt[];
    try {
      [receipts, vaults] = await Promise.all([feed<Receipt[]>("feed.capture.list", { limit: 200 }), commands.knowledge_list_recent_vaults().catch(() => [] as VaultEntry[])]);
    } catch (error) {
      clear(list);
      list.append(h("p", { class: "field-error" }, errorSentence(error)));
      return;
    }
    clear(list);
    list.dataset.receipts = String(receipts.length);
    if (receipts.length === 0) {
      list.append(h("p", { class: "fd-empty muted" }, "还没有存入知识库的条目。"));
      return;
    }
    for (const r of receipts) {
      const vault = vaults.find((v) => v.recentId === r.targetRecentId)?.displayName;
      const done = r.status === "completed";
      const action = !r.targetRecentId
        ? h("button", { class: "btn fd-capture-rebind", onclick: () => void rebind(r) }, "选择知识库并存入")
        : done ? null : h("button", { class: "btn btn-primary fd-capture-retry", onclick: () => void retry(r) }, "重试");
      list.append(h("div", { class: "fd-capture-row", "data-receipt-id": r.id, "data-status": r.status },
        h("div", { class: "fd-capture-text" },
          h("button", { class: "fd-capture-open", title: "在订阅中阅读这一条", onclick: () => { d.close(null); open(r.signalId); } }, r.signalTitle || r.url),
          h("span", { class: "muted" }, ` ${CAPTURE_STATUS[r.status] ?? r.status}${vault ? `“${vault}”` : ""}${r.rawPath ? ` · ${r.rawPath}` : ""} · ${when(r.capturedAt ?? r.createdAt)}`)),
        action));
    }
  };
  const finish = async (work: () => Promise<{ status?: string }>) => {
    try {
      const done = await withProgress("正在存入知识库…", work);
      changed(done.status === "completed" ? "已存入知识库" : "还没有存完，请稍后再点“重试”。");
    } catch (error) {
      notify(errorSentence(error), "error", "没能存入知识库");
    }
    await render();
  };
  const retry = (r: Receipt) => finish(() => feed("feed.capture.retry", { receiptId: r.id }));
  const rebind = async (r: Receipt) => {
    const ok = vaults.filter((v) => v.availability === "ok");
    if (ok.length === 0) return notify("还没有可用的知识库。请先打开或新建一个知识库。", "error", "无法存入知识库");
    const select = h("select", { class: "ds-select", "aria-label": "知识库" }, ...ok.map((v) => h("option", { value: v.recentId }, v.displayName))) as HTMLSelectElement;
    const pick = dialog<string>("选择知识库", h("div", {}, h("p", {}, `这一条是早先存的，没有记下知识库。选择要存入的知识库：`), select),
      [{ label: "取消", value: "cancel" }, { label: "存入", value: "save", kind: "primary" }]);
    if ((await pick.done) !== "save") return;
    await finish(() => feed("feed.capture.rebind_legacy", { receiptId: r.id, recentId: select.value }));
  };
  await render();
  await d.done;
}
