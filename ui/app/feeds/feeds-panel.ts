// The feed surface: a layer over the workspace with the subscriptions on
// the left by folder (subscribe by URL at their head; drag one to another
// folder or place; each with its unread count and its settings: refresh
// alone, pause, move, unsubscribe), the reading views (未读, 稍后读, 收藏,
// 全部, 已读) and the signals of the chosen one in the middle with their
// triage buttons, keys, several picked at once and an undo, and the chosen
// article on the right in a sandboxed frame (its stored images shown from
// their copies), with its full-page preview, opening in the browser,
// deleting it, its duplicates, and saving into a vault or 随手记. The bar
// opens the statistics, the duplicate groups and the captures made. It
// reloads when the core says feeds or signals changed (its own changes,
// the scheduler's refreshes and the agent's tools), so no count is stale.
import { h, clear, confirmDialog, dialog, notify, promptDialog, withProgress } from "../dom";
import { errorSentence, sentenceForCode } from "../errors";
import { on } from "../bridge";
import { commands } from "../commands";
import { LAST_VAULT_KEY } from "../app-common";
import type { VaultEntry } from "../wire/vault";
import { articleFrame } from "./article-frame";
import { addCapture } from "../quick-notes/quick-notes-view";
import { feedCaptureText } from "../quick-notes/capture-model";
import { closeSession, feed, STATUS_LABELS, TRIAGE } from "./feed-api";
import type { Signal, SignalItem, Subscription } from "./feed-api";
import { batchSteps, defaultTitle, FEED_VIEWS, feedKey, feedOwnName, foldersOf, KEY_HELP, needsRestore, shownItems, unreadCounts, withLocalImages, type FeedView } from "./feed-views";
import { moveSubscription, showCaptures, showDuplicates, showStatistics, showSubscription } from "./feed-manage";
import { askAgentAbout, feedItemSource, offerSources } from "../agent/context-sources";
import "./feeds.css";

const failureText = errorSentence;
const PAGE = 200;
const MAX_PAGES = 50;

interface Page {
  items: SignalItem[];
  hasMore?: boolean;
  nextCursor?: string | null;
}

interface Preview {
  id?: string;
  title?: string | null;
  siteName?: string | null;
  author?: string | null;
  contentHtml?: string | null;
  url?: string;
}

export class FeedsPanel {
  readonly element: HTMLElement;
  private readonly url: HTMLInputElement;
  private readonly name: HTMLInputElement;
  private readonly subscriptions: HTMLElement;
  private readonly views: HTMLElement;
  private readonly signals: HTMLElement;
  private readonly article: HTMLElement;
  private readonly status: HTMLElement;
  private sourceId = "";
  private signalId = "";
  private view: FeedView = FEED_VIEWS[0]!;
  private items: SignalItem[] = [];
  private current: Signal | null = null;
  private reloading: Promise<void> | null = null;
  private again = false;
  private subs: Subscription[] = [];
  private everything: SignalItem[] = [];
  private unread = { total: 0, bySource: new Map<string, number>() };
  private readonly picked = new Set<string>();
  private readonly batch: HTMLElement;
  // The full-page preview on show, dropped from the store once left.
  private previewId: string | null = null;

  constructor() {
    this.url = h("input", { id: "feed-url", class: "fd-input", type: "url", placeholder: "订阅地址（RSS 或 Atom）", "aria-label": "订阅地址" }) as HTMLInputElement;
    this.name = h("input", { id: "feed-name", class: "fd-input fd-name", type: "text", placeholder: "名称（可不填）", "aria-label": "订阅名称" }) as HTMLInputElement;
    const form = h("form", { id: "feed-subscribe-form", class: "fd-subscribe" }, this.url, this.name,
      h("button", { id: "feed-subscribe", class: "btn btn-primary", type: "submit" }, "订阅"));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.subscribe(this.url.value.trim(), this.name.value.trim());
    });
    this.subscriptions = h("nav", { id: "feed-subscriptions", class: "fd-subscriptions", "aria-label": "订阅" });
    this.views = h("div", { id: "feed-views", class: "fd-views", role: "tablist" });
    this.signals = h("section", { id: "feed-signals", class: "fd-signals", "aria-label": "条目", tabindex: "0" });
    this.article = h("section", { id: "feed-article", class: "fd-article", "aria-label": "正文" });
    this.status = h("span", { id: "feed-status", class: "fd-status", role: "status" });
    this.batch = h("div", { id: "feed-batch", class: "fd-batch", hidden: true });
    this.subscriptions.addEventListener("dragover", (e) => this.dragOver(e));
    this.subscriptions.addEventListener("drop", (e) => void this.drop(e));
    this.element = h("section", { id: "feeds", class: "fd-layer", hidden: true },
      h("header", { class: "fd-bar" },
        h("strong", { class: "fd-title" }, "订阅"), form,
        h("button", { id: "feed-refresh", class: "btn btn-ghost", onclick: () => void this.refreshAll() }, "刷新全部"),
        h("button", { id: "feed-undo", class: "btn btn-ghost", title: "撤销上一次处理 (U)", onclick: () => void this.undo() }, "撤销"),
        h("button", { id: "feed-open-stats", class: "btn btn-ghost", title: "今天和各订阅的统计", onclick: () => void this.statistics() }, "统计"),
        h("button", { id: "feed-open-dups", class: "btn btn-ghost", title: "从几个订阅来的同一篇文章", onclick: () => void this.duplicates() }, "重复"),
        h("button", { id: "feed-open-captures", class: "btn btn-ghost", title: "存入知识库的记录，没完成的可以重试", onclick: () => void this.captures() }, "存入记录"),
        this.status,
        h("button", { id: "feed-close", class: "icon-btn", title: "关闭", onclick: () => this.hide() }, "×")),
      h("div", { class: "fd-columns" }, this.subscriptions,
        h("div", { class: "fd-middle" }, this.views, this.batch, this.signals, h("p", { class: "fd-keys muted" }, KEY_HELP)),
        this.article));
    this.renderViews();
    this.renderArticleEmpty();
    this.element.addEventListener("keydown", (e) => this.onKey(e));
    const reload = () => {
      if (!this.element.hidden) void this.reload();
    };
    on("ostrel-feed-subscriptions-changed", reload);
    on("ostrel-feed-signals-changed", reload);
    // The core keeps few view sessions: the page's ends with it.
    window.addEventListener("pagehide", () => void closeSession());
  }

  async show(): Promise<void> {
    this.element.hidden = false;
    await this.reload();
    this.signals.focus();
  }

  hide(): void {
    this.element.hidden = true;
    this.dropPreview();
    void closeSession();
  }

  // One reload at a time; events that arrive meanwhile run one more after it.
  private reload(): Promise<void> {
    if (this.reloading) {
      this.again = true;
      return this.reloading;
    }
    this.reloading = this.load().finally(() => {
      this.reloading = null;
      if (this.again) {
        this.again = false;
        void this.reload();
      }
    });
    return this.reloading;
  }

  // Every page of the view, so a long list is never cut short.
  private async allItems(view: string, sourceId: string): Promise<SignalItem[]> {
    const out: SignalItem[] = [];
    let cursor: string | null = null;
    for (let page = 0; page < MAX_PAGES; page++) {
      const input: Record<string, unknown> = { view, limit: PAGE };
      if (sourceId) input.sourceId = sourceId;
      if (cursor) input.afterId = cursor;
      const list: Page = await feed<Page>("feed.signal.list", input);
      out.push(...list.items);
      if (!list.hasMore || !list.nextCursor) break;
      cursor = list.nextCursor;
    }
    return out;
  }

  private async load(): Promise<void> {
    try {
      const subs = await feed<Subscription[]>("feed.subscription.list");
      this.subs = subs;
      if (this.sourceId && !subs.some((s) => s.id === this.sourceId)) this.sourceId = "";
      // Every feed's items, one per duplicate group, for the counts.
      this.everything = await this.allItems("all", "");
      this.unread = unreadCounts(this.everything);
      offerSources(this.everything.slice(0, 100).map(feedItemSource));
      this.renderSubscriptions(subs);
      this.renderViews();
      const open = this.items.find((i) => i.id === this.signalId) ?? null;
      const fetched = this.view.view === "all" && !this.sourceId ? this.everything : await this.allItems(this.view.view, this.sourceId);
      const fresh = fetched.find((i) => i.id === this.signalId);
      this.items = shownItems(fetched, this.view, fresh ?? open, this.items);
      for (const id of [...this.picked]) if (!this.items.some((i) => i.id === id)) this.picked.delete(id);
      this.renderSignals();
      this.element.dataset.subscriptions = String(subs.length);
      this.element.dataset.signals = String(this.items.length);
      this.element.dataset.unread = String(this.unread.total);
    } catch (error) {
      notify(failureText(error), "error", "订阅不可用");
    }
  }

  private unreadOf = (sub: Subscription) => this.unread.bySource.get(sub.id) ?? 0;

  // A change made here: the status line says so, and the lists and counts
  // are read again (the core's events do the same for changes made elsewhere).
  private changed = (status: string) => {
    this.status.textContent = status;
    void this.reload();
  };

  private async subscribe(url: string, name: string): Promise<void> {
    if (!url) return;
    this.status.textContent = "订阅中…";
    try {
      let created = await feed<Subscription>("feed.subscription.create", { input: { url, title: name || defaultTitle(url) } });
      this.url.value = "";
      this.name.value = "";
      this.sourceId = created.id;
      this.items = [];
      // Named after the feed once its title is known; a typed name stays.
      const own = feedOwnName(name, created.feedTitle);
      if (own !== null && own !== created.title) {
        try {
          const renamed = await feed<Subscription>("feed.subscription.update", { id: created.id, patch: { title: own } });
          created = { ...created, title: renamed.title };
        } catch {
          // The host's name stays; the person can still rename it by hand.
        }
      }
      this.status.textContent = created.initialFetchStatus === "partial_failure" ? `已订阅，首次获取未成功：${sentenceForCode(created.initialFetchCode ?? "") ?? "请稍后点“刷新”再试。"}` : `已订阅“${created.title}”`;
      await this.reload();
    } catch (error) {
      this.status.textContent = "";
      notify(failureText(error), "error", "无法订阅");
    }
  }

  private async rename(sub: Subscription): Promise<void> {
    const title = await promptDialog("重命名订阅", "名称", sub.title, "重命名");
    if (title === null || title === sub.title) return;
    try {
      await feed("feed.subscription.update", { id: sub.id, patch: { title } });
      await this.reload();
    } catch (error) {
      notify(failureText(error), "error", "无法重命名");
    }
  }

  private async refreshAll(): Promise<void> {
    const active = this.subs.filter((s) => !s.paused).length;
    this.status.textContent = `正在刷新 ${active} 个订阅…`;
    try {
      const done = await withProgress(`正在刷新 ${active} 个订阅…`, () => feed<{ processed: number; newSignals: number; failed: number }>("feed.fetch.refresh_all"));
      this.status.textContent = `刷新了 ${done.processed} 个订阅，新条目 ${done.newSignals}${done.failed > 0 ? `，${done.failed} 个没有获取到（见订阅旁的说明）` : ""}`;
    } catch (error) {
      this.status.textContent = "";
      notify(failureText(error), "error", "刷新未完成");
    }
  }

  private async statistics(): Promise<void> {
    try {
      await showStatistics(this.subs, this.unreadOf);
    } catch (error) {
      notify(failureText(error), "error", "无法读取统计");
    }
  }

  private duplicates(only?: string): Promise<void> {
    return showDuplicates(async () => this.allItems("all", ""), this.changed, this.names, only);
  }

  private captures(): Promise<void> {
    return showCaptures(this.changed, (id) => void this.open(id));
  }

  // Several items decided at once: those sorted another way go back to
  // unread first, in one batch, then all are sorted in another.
  private async triageMany(action: string): Promise<void> {
    const chosen = this.items.filter((i) => this.picked.has(i.id));
    if (chosen.length === 0) return;
    const steps = batchSteps(chosen, action);
    try {
      if (steps.restore.length > 0) await feed("feed.triage.batch", { signalIds: steps.restore, action: "restore" });
      const done = steps.apply.length > 0 ? await feed<{ total: number }>("feed.triage.batch", { signalIds: steps.apply, action }) : { total: 0 };
      this.picked.clear();
      const label = TRIAGE.find((t) => t.action === action)?.label ?? "已处理";
      this.changed(`已把 ${done.total + (chosen.length - steps.apply.length)} 条标为${label}，按 U 撤销最后一条`);
    } catch (error) {
      notify(failureText(error), "error", "操作未完成");
    }
  }

  // Deleted from the store; an item already saved into a vault only leaves
  // the lists, and its note stays.
  private async remove(ids: string[]): Promise<void> {
    if (ids.length === 0) return;
    const ok = await confirmDialog("删除条目", ids.length === 1 ? "删除这一条？它会从所有列表中移除；已存入知识库的笔记不受影响。" : `删除选中的 ${ids.length} 条？它们会从所有列表中移除；已存入知识库的笔记不受影响。`, "删除", true);
    if (!ok) return;
    try {
      const done = await feed<{ deleted: number }>("feed.signal.delete", { signalIds: ids });
      for (const id of ids) this.picked.delete(id);
      if (ids.includes(this.signalId)) {
        this.signalId = "";
        this.current = null;
        this.dropPreview();
        this.renderArticleEmpty();
      }
      this.changed(`已删除 ${done.deleted} 条`);
    } catch (error) {
      notify(failureText(error), "error", "没能删除");
    }
  }

  private async triage(item: SignalItem, action: string): Promise<void> {
    try {
      // A sorted item (read, kept, for later) goes back to unread before it is sorted anew.
      if (needsRestore(item.status, action)) await feed("feed.triage.apply", { signalId: item.id, action: "restore" });
      const done = await feed<{ newStatus?: string }>("feed.triage.apply", { signalId: item.id, action });
      if (done?.newStatus) item.status = done.newStatus;
      this.status.textContent = `已标为${STATUS_LABELS[item.status] ?? "已处理"}，按 U 撤销`;
    } catch (error) {
      notify(failureText(error), "error", "操作未完成");
    }
  }

  private async undo(): Promise<void> {
    try {
      const undone = await feed<{ signalId?: string } | null>("feed.triage.undo");
      this.status.textContent = undone ? "已撤销" : "没有可撤销的操作";
    } catch (error) {
      notify(failureText(error), "error", "无法撤销");
    }
  }

  private renderViews(): void {
    clear(this.views);
    for (const v of FEED_VIEWS) {
      const count = v.id === "unread" ? (this.sourceId ? this.unread.bySource.get(this.sourceId) ?? 0 : this.unread.total) : null;
      this.views.append(h("button", { class: `fd-view${v.id === this.view.id ? " active" : ""}`, role: "tab", "aria-selected": String(v.id === this.view.id), "data-view": v.id,
        onclick: () => { this.view = v; this.items = []; this.picked.clear(); this.renderViews(); void this.reload(); } }, v.label,
        count !== null ? h("span", { id: "feed-unread-count", class: "fd-view-count" }, ` ${count}`) : null));
    }
  }

  // Each subscription's name as it stands now: an item keeps the name its
  // feed had when it came, and a feed renamed since reads by its new one.
  private names = new Map<string, string>();

  private sourceName(item: { sourceId?: string; sourceName?: string }): string {
    return (item.sourceId ? this.names.get(item.sourceId) : undefined) ?? item.sourceName ?? "";
  }

  private renderSubscriptions(subs: Subscription[]): void {
    this.names = new Map(subs.map((s) => [s.id, s.title]));
    clear(this.subscriptions);
    const all = h("button", { class: `fd-sub${this.sourceId === "" ? " active" : ""}`, "data-subscription-id": "", title: "所有订阅",
      onclick: () => this.choose("") },
      h("span", { class: "fd-sub-title" }, "全部订阅"), h("span", { class: "fd-count", "data-unread": String(this.unread.total) }, String(this.unread.total || "")));
    this.subscriptions.append(all);
    for (const group of foldersOf(subs)) {
      this.subscriptions.append(h("div", { class: "fd-folder", "data-folder": group.folder, title: "把订阅拖到这里移入这个文件夹" }, group.folder));
      for (const s of group.subs) {
        const failing = Boolean(s.lastError);
        const unread = this.unreadOf(s);
        const detail = failing ? `获取失败：${sentenceForCode(s.lastError ?? "") ?? s.lastError}` : s.paused ? "已暂停" : String(unread || "");
        const row = h("div", { class: `fd-sub-row${s.paused ? " paused" : ""}`, draggable: "true", "data-subscription-id": s.id, "data-folder": s.folder },
          h("button", { class: `fd-sub${s.id === this.sourceId ? " active" : ""}${failing ? " failing" : ""}`, "data-subscription-id": s.id, title: `${s.feedUrl}\n双击重命名，拖动可移到其他文件夹`,
            onclick: () => this.choose(s.id), ondblclick: () => void this.rename(s) },
            h("span", { class: "fd-sub-title" }, s.title), h("span", { class: "fd-count", "data-unread": String(unread) }, detail)),
          h("button", { class: "icon-btn fd-sub-more", title: "订阅设置：刷新、暂停、移动、退订", "aria-label": `“${s.title}”的设置`,
            onclick: () => showSubscription(s, { all: () => this.subs, unread: this.unreadOf, changed: this.changed, rename: (x) => this.rename(x) }) }, "⋯"));
        row.addEventListener("dragstart", (e) => {
          e.dataTransfer?.setData("application/x-ostrel-feed", s.id);
          if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
        });
        this.subscriptions.append(row);
      }
    }
  }

  private choose(id: string): void {
    this.sourceId = id;
    this.items = [];
    this.picked.clear();
    void this.reload();
  }

  private dragOver(e: DragEvent): void {
    if (!e.dataTransfer?.types.includes("application/x-ostrel-feed")) return;
    if (!(e.target as HTMLElement).closest(".fd-folder, .fd-sub-row")) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "move";
  }

  // Dropped on a folder's name: to its end; on a subscription: before it.
  private async drop(e: DragEvent): Promise<void> {
    const id = e.dataTransfer?.getData("application/x-ostrel-feed");
    const target = (e.target as HTMLElement).closest<HTMLElement>(".fd-folder, .fd-sub-row");
    if (!id || !target) return;
    e.preventDefault();
    const folder = target.dataset.folder ?? "";
    const before = target.classList.contains("fd-sub-row") ? target.dataset.subscriptionId ?? null : null;
    if (before === id) return;
    const sub = this.subs.find((s) => s.id === id);
    try {
      await moveSubscription(this.subs, id, folder, before);
      this.changed(`已把“${sub?.title ?? "订阅"}”移到“${folder}”`);
    } catch (error) {
      notify(failureText(error), "error", "没能移动订阅");
      void this.reload();
    }
  }

  private renderBatch(): void {
    clear(this.batch);
    const n = this.items.filter((i) => this.picked.has(i.id)).length;
    this.batch.hidden = n === 0;
    this.batch.dataset.picked = String(n);
    if (n === 0) return;
    this.batch.append(h("span", { class: "fd-batch-count" }, `已选 ${n} 条`),
      ...TRIAGE.map((t) => h("button", { class: "btn btn-ghost fd-batch-action", "data-action": t.action, onclick: () => void this.triageMany(t.action) }, t.label)),
      h("button", { class: "btn btn-ghost fd-batch-action", "data-action": "delete", onclick: () => void this.remove(this.items.filter((i) => this.picked.has(i.id)).map((i) => i.id)) }, "删除"),
      h("button", { class: "btn btn-ghost", id: "feed-pick-all", onclick: () => { for (const i of this.items) this.picked.add(i.id); this.renderSignals(); } }, "全选"),
      h("button", { class: "btn btn-ghost", id: "feed-pick-none", onclick: () => { this.picked.clear(); this.renderSignals(); } }, "取消选择"));
  }

  private togglePick(id: string): void {
    if (this.picked.has(id)) this.picked.delete(id);
    else this.picked.add(id);
    this.renderSignals();
  }

  private renderSignals(): void {
    clear(this.signals);
    this.renderBatch();
    if (this.items.length === 0) {
      this.signals.append(h("p", { class: "fd-empty muted" }, this.view.id === "unread" ? "没有未读的条目。" : "这里还没有条目。"));
      return;
    }
    for (const item of this.items) {
      const pick = h("input", { type: "checkbox", class: "fd-pick", "aria-label": "选择这一条 (X)", checked: this.picked.has(item.id) }) as HTMLInputElement;
      pick.addEventListener("change", () => this.togglePick(item.id));
      const dups = item.duplicateGroup ? h("button", { class: "fd-dup-badge", title: "同一篇文章也从别的订阅来过", onclick: () => void this.duplicates(item.id) }, "有重复") : null;
      const row = h("article", { class: `fd-signal${item.id === this.signalId ? " active" : ""}${this.picked.has(item.id) ? " picked" : ""}`, "data-signal-id": item.id, "data-status": item.status },
        h("div", { class: "fd-signal-head" }, pick, h("button", { class: "fd-signal-title", onclick: () => void this.open(item.id) }, item.title)),
        h("div", { class: "fd-signal-meta muted" }, this.sourceName(item), " · ", STATUS_LABELS[item.status] ?? item.status, dups ? " · " : "", dups),
        h("div", { class: "fd-actions" }, ...TRIAGE.map((t) =>
          h("button", { class: "btn btn-ghost fd-action", "data-action": t.action, title: t.title, onclick: () => void this.triage(item, t.action) }, t.label))));
      this.signals.append(row);
    }
  }

  private renderArticleEmpty(): void {
    clear(this.article);
    this.article.append(h("p", { class: "fd-empty muted" }, "选择左边的一条来阅读。"));
  }

  // Opening an unread item marks it read; it stays in the list until the view changes.
  private async open(id: string): Promise<void> {
    if (id !== this.signalId) this.dropPreview();
    this.signalId = id;
    for (const el of this.signals.querySelectorAll(".fd-signal")) el.classList.toggle("active", (el as HTMLElement).dataset.signalId === id);
    this.signals.querySelector(`.fd-signal[data-signal-id="${CSS.escape(id)}"]`)?.scrollIntoView({ block: "nearest" });
    try {
      const signal = await feed<Signal>("feed.signal.get", { id });
      if (this.signalId !== id) return;
      // Marked read before it shows, so a triage made while reading comes after it.
      const item = this.items.find((i) => i.id === id);
      if (item && item.status === "unseen") await this.triage(item, "dismiss");
      if (this.signalId !== id) return;
      this.current = { ...signal, status: item?.status ?? signal.status };
      const body = signal.content || signal.summary || "";
      this.showArticle(signal, body, false);
      void this.showCaptured(signal);
      void this.showImages(signal, body);
    } catch (error) {
      notify(failureText(error), "error", "无法打开");
    }
  }

  private showArticle(signal: Signal, body: string, full: boolean, preview?: Preview): void {
    clear(this.article);
    const meta = [preview?.siteName ?? this.sourceName(signal), preview?.author ?? signal.author, signal.publishedAt?.slice(0, 10)].filter(Boolean).join(" · ");
    const captured = h("span", { id: "feed-captured", class: "muted" });
    const tools = h("div", { class: "fd-article-tools" },
      h("button", { id: "feed-preview", class: "btn btn-ghost", disabled: full || !signal.url, title: "从原网页取出完整正文", onclick: () => void this.preview(signal) }, full ? "已显示完整正文" : "预览全文"),
      h("button", { id: "feed-original", class: "btn btn-ghost", disabled: !signal.url, title: "在浏览器中打开原文 (V)", onclick: () => void this.original() }, "在浏览器中打开"),
      h("button", { id: "feed-capture", class: "btn btn-primary", title: "把这一条存为知识库中的笔记 (C)", onclick: () => void this.capture() }, "存入知识库"),
      h("button", { id: "feed-quick-note", class: "btn btn-ghost", title: "把标题、摘要和原文链接记到随手记", onclick: () => void this.toQuickNote() }, "记到随手记"),
      h("button", { id: "feed-ask-agent", class: "btn btn-ghost", title: "把这一条交给智能体作为上下文", onclick: () => { this.hide(); askAgentAbout(feedItemSource(signal)); } }, "问智能体"),
      h("button", { id: "feed-delete", class: "btn btn-ghost", title: "从所有列表中删除这一条", onclick: () => void this.remove([signal.id]) }, "删除"),
      h("span", { id: "feed-dup-line", class: "muted" }),
      captured);
    this.article.append(h("div", { class: "fd-article-view" }, tools, articleFrame({ title: preview?.title ?? signal.title, meta, body })));
    this.article.dataset.signalId = signal.id;
    this.article.dataset.full = String(full);
    void this.showDuplicateLine(signal);
  }

  private async showDuplicateLine(signal: Signal): Promise<void> {
    try {
      const check = await feed<{ duplicate: boolean }>("feed.dedup.check", { signalId: signal.id });
      const line = this.article.querySelector("#feed-dup-line");
      if (!line || this.signalId !== signal.id || !check.duplicate) return;
      line.append(h("button", { class: "btn btn-ghost", id: "feed-show-dups", onclick: () => void this.duplicates(signal.id) }, "同一篇的其他来源"));
    } catch {
      // Only a hint; the article reads the same without it.
    }
  }

  // The article's images from the store's copies (fetched and kept by the
  // core on first reading); the frame itself loads nothing from outside.
  private async showImages(signal: Signal, body: string): Promise<void> {
    if (!body.includes("<img")) return;
    try {
      const images = await feed<Record<string, string>>("feed.web_clip.read_images", { signalId: signal.id, expectedRevision: signal.revision });
      const local = await withLocalImages(body, images);
      if (local.shown === 0 || this.signalId !== signal.id || this.article.dataset.full === "true") return;
      this.showArticle(signal, local.html, false);
      void this.showCaptured(signal);
      this.article.dataset.images = String(local.shown);
    } catch {
      // Without its images the article still reads; the original has them.
    }
  }

  // The full-page preview is stored only while it is shown.
  private dropPreview(): void {
    const id = this.previewId;
    this.previewId = null;
    // best effort: the preview was never saved; the runtime cleans up one left behind.
    if (id) void feed("feed.web_clip.cleanup", { previewId: id }).catch(() => undefined);
  }

  private async toQuickNote(): Promise<void> {
    const signal = this.current;
    const vaults = signal ? await usableVaults() : null;
    if (!signal || !vaults) return;
    const last = localStorage.getItem(LAST_VAULT_KEY);
    const vault = vaults.find((v) => v.recentId === last) ?? vaults[0];
    if (!vault) return notify("随手记保存在知识库中。请先在左上角打开或新建一个知识库，再记到随手记。", "error", "没有记到随手记");
    try {
      const relPath = await addCapture(vault.recentId, feedCaptureText({ title: signal.title, summary: signal.summary || signal.content, url: signal.url, sourceName: this.sourceName(signal) }));
      this.status.textContent = `已记到“${vault.displayName}”的随手记`;
      this.article.dataset.quickNote = relPath;
      notify(`已记到“${vault.displayName}”的随手记，原文链接一起保存了。`, "info");
    } catch (error) {
      notify(failureText(error), "error", "没有记到随手记");
    }
  }

  private async preview(signal: Signal): Promise<void> {
    try {
      const preview = await withProgress("正在取出原网页的正文…", () => feed<Preview>("feed.web_clip.preview", { url: signal.url }));
      this.dropPreview();
      if (preview.id) this.previewId = preview.id;
      if (this.signalId !== signal.id) return this.dropPreview();
      const body = typeof preview.contentHtml === "string" && preview.contentHtml.trim() ? preview.contentHtml : null;
      if (!body) return notify("这个网页里没有找到可以阅读的正文。可以点“打开原文”在浏览器中查看。", "error", "无法预览全文");
      this.showArticle(signal, body, true, preview);
      void this.showCaptured(signal);
    } catch (error) {
      notify(failureText(error), "error", "无法预览全文");
    }
  }

  private async original(): Promise<void> {
    const url = this.current?.url;
    if (!url) return;
    try {
      await feed("feed.article.open_external", { url });
    } catch (error) {
      notify(failureText(error), "error", "无法打开原文");
    }
  }

  private async showCaptured(signal: Signal): Promise<void> {
    try {
      const receipt = await feed<{ id?: string; targetRecentId?: string } | null>("feed.capture.status", { signalId: signal.id });
      const line = this.article.querySelector("#feed-captured");
      if (!line || this.signalId !== signal.id) return;
      if (receipt?.id) {
        const vaults = await commands.knowledge_list_recent_vaults().catch(() => [] as VaultEntry[]);
        line.textContent = `已存入“${vaults.find((v) => v.recentId === receipt.targetRecentId)?.displayName ?? "知识库"}”`;
      }
    } catch {
      // The receipt line is a hint; the capture itself reports its own errors.
    }
  }

  // Saved once: a second capture into the same vault re-runs the stored request.
  private async capture(): Promise<void> {
    const signal = this.current;
    const vaults = signal ? await usableVaults() : null;
    if (!signal || !vaults) return;
    if (vaults.length === 0) return notify("还没有可用的知识库。请先在左上角打开或新建一个知识库。", "error", "无法存入知识库");
    const last = localStorage.getItem(LAST_VAULT_KEY);
    const select = h("select", { id: "feed-capture-vault", class: "ds-select", "aria-label": "知识库" }, ...vaults.map((v) => h("option", { value: v.recentId, selected: v.recentId === last }, v.displayName))) as HTMLSelectElement;
    const d = dialog<string>("存入知识库", h("div", {}, h("p", {}, `把“${signal.title}”存为一篇笔记，图片一起保存。`), h("label", { class: "field" }, h("span", {}, "知识库"), select)),
      [{ label: "取消", value: "cancel" }, { label: "存入", value: "save", kind: "primary" }], { id: "feed-capture-dialog" });
    if ((await d.done) !== "save") return;
    const recentId = select.value;
    this.status.textContent = "正在存入知识库…";
    try {
      await withProgress("正在存入知识库…", () => feed("feed.capture.promote", { signalId: signal.id, recentId }));
      const name = vaults.find((v) => v.recentId === recentId)?.displayName ?? "知识库";
      this.status.textContent = `已存入“${name}”`;
      notify(`“${signal.title}”已存为“${name}”中的笔记。`);
      void this.showCaptured(signal);
    } catch (error) {
      this.status.textContent = "";
      notify(failureText(error), "error", "没能存入知识库");
    }
  }

  private move(step: number): void {
    if (this.items.length === 0) return;
    const at = this.items.findIndex((i) => i.id === this.signalId);
    const next = this.items[Math.min(this.items.length - 1, Math.max(0, at < 0 ? 0 : at + step))]!;
    void this.open(next.id);
  }

  private onKey(e: KeyboardEvent): void {
    const target = e.target as HTMLElement | null;
    if (target && (target.closest("input, textarea, select, [contenteditable='true']") || document.querySelector(".backdrop"))) return;
    if (e.key === "Escape") {
      e.preventDefault();
      this.hide();
      return;
    }
    const action = feedKey(e);
    if (!action) return;
    e.preventDefault();
    const item = this.items.find((i) => i.id === this.signalId);
    if (action === "next") this.move(1);
    else if (action === "previous") this.move(-1);
    else if (action === "open") {
      if (item) void this.open(item.id);
      else this.move(0);
    } else if (action === "undo") void this.undo();
    else if (action === "original") void this.original();
    else if (action === "capture") void this.capture();
    else if (action === "pick") {
      if (item) this.togglePick(item.id);
    } else if (item) void this.triage(item, action);
  }
}

// The vaults a note can go to now; null (and a notice) when they cannot be read.
async function usableVaults(): Promise<VaultEntry[] | null> {
  try {
    return (await commands.knowledge_list_recent_vaults()).filter((v) => v.availability === "ok");
  } catch (error) {
    notify(failureText(error), "error", "无法读取知识库列表");
    return null;
  }
}

// Puts the feed surface into the page, opened from the sidebar footer.
export function installFeeds(root: HTMLElement): FeedsPanel {
  const panel = new FeedsPanel();
  root.append(panel.element);
  const footer = root.querySelector(".sidebar-footer");
  const button = h("button", { id: "open-feeds", class: "btn btn-ghost footer-btn", onclick: () => void panel.show() }, h("span", {}, "订阅"));
  if (footer) footer.append(button);
  return panel;
}
