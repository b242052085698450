// The feed surface: a layer over the workspace with the subscriptions on
// the left (subscribe by URL at their head), the reading views (未读, 稍后读,
// 收藏, 全部, 已读) and the signals of the chosen one in the middle with
// their triage buttons, keys and an undo, and the chosen article on the
// right in a sandboxed frame, with its full-page preview, the original
// link and saving into a vault. It reloads when the core says feeds or
// signals changed (its own changes and the scheduler's refreshes).
import { h, clear, dialog, notify, promptDialog, withProgress } from "../dom";
import { errorSentence, sentenceForCode } from "../errors";
import { on } from "../bridge";
import { commands } from "../commands";
import { LAST_VAULT_KEY } from "../app-common";
import type { VaultEntry } from "../api";
import { articleFrame } from "./article-frame";
import { feed, STATUS_LABELS, TRIAGE } from "./feed-api";
import type { Signal, SignalItem, Subscription } from "./feed-api";
import { defaultTitle, FEED_VIEWS, feedKey, feedOwnName, KEY_HELP, needsRestore, shownItems, type FeedView } from "./feed-views";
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
    this.element = h("section", { id: "feeds", class: "fd-layer", hidden: true },
      h("header", { class: "fd-bar" },
        h("strong", { class: "fd-title" }, "订阅"), form,
        h("button", { id: "feed-refresh", class: "btn btn-ghost", onclick: () => void this.refreshAll() }, "刷新全部"),
        h("button", { id: "feed-undo", class: "btn btn-ghost", title: "撤销上一次处理 (U)", onclick: () => void this.undo() }, "撤销"),
        this.status,
        h("button", { id: "feed-close", class: "icon-btn", title: "关闭", onclick: () => this.hide() }, "×")),
      h("div", { class: "fd-columns" }, this.subscriptions,
        h("div", { class: "fd-middle" }, this.views, this.signals, h("p", { class: "fd-keys muted" }, KEY_HELP)),
        this.article));
    this.renderViews();
    this.renderArticleEmpty();
    this.element.addEventListener("keydown", (e) => this.onKey(e));
    const reload = () => {
      if (!this.element.hidden) void this.reload();
    };
    on("ostrel-feed-subscriptions-changed", reload);
    on("ostrel-feed-signals-changed", reload);
  }

  async show(): Promise<void> {
    this.element.hidden = false;
    await this.reload();
    this.signals.focus();
  }

  hide(): void {
    this.element.hidden = true;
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
  private async allItems(): Promise<SignalItem[]> {
    const out: SignalItem[] = [];
    let cursor: string | null = null;
    for (let page = 0; page < MAX_PAGES; page++) {
      const input: Record<string, unknown> = { view: this.view.view, limit: PAGE };
      if (this.sourceId) input.sourceId = this.sourceId;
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
      this.renderSubscriptions(subs);
      const open = this.items.find((i) => i.id === this.signalId) ?? null;
      const fetched = await this.allItems();
      const fresh = fetched.find((i) => i.id === this.signalId);
      this.items = shownItems(fetched, this.view, fresh ?? open, this.items);
      this.renderSignals();
      this.element.dataset.subscriptions = String(subs.length);
      this.element.dataset.signals = String(this.items.length);
    } catch (error) {
      notify(failureText(error), "error", "订阅不可用");
    }
  }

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
    this.status.textContent = "刷新中…";
    try {
      const done = await feed<{ newSignals: number }>("feed.fetch.refresh_all");
      this.status.textContent = `新条目 ${done.newSignals}`;
    } catch (error) {
      this.status.textContent = "";
      notify(failureText(error), "error", "刷新未完成");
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
      this.views.append(h("button", { class: `fd-view${v.id === this.view.id ? " active" : ""}`, role: "tab", "aria-selected": String(v.id === this.view.id), "data-view": v.id,
        onclick: () => { this.view = v; this.items = []; this.renderViews(); void this.reload(); } }, v.label));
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
    const entry = (sub: Subscription | null, title: string, detail: string, failing: boolean) => {
      const id = sub?.id ?? "";
      const button = h("button", { class: `fd-sub${id === this.sourceId ? " active" : ""}${failing ? " failing" : ""}`, "data-subscription-id": id, title: sub ? `${sub.feedUrl}\n双击重命名` : "所有订阅",
        onclick: () => { this.sourceId = id; this.items = []; void this.reload(); } },
        h("span", { class: "fd-sub-title" }, title), h("span", { class: "fd-count" }, detail));
      if (sub) button.addEventListener("dblclick", () => void this.rename(sub));
      return button;
    };
    this.subscriptions.append(entry(null, "全部订阅", "", false));
    for (const s of subs) {
      const failing = Boolean(s.lastError);
      this.subscriptions.append(entry(s, s.title, failing ? `获取失败：${sentenceForCode(s.lastError ?? "") ?? s.lastError}` : String(s.signalCount), failing));
    }
  }

  private renderSignals(): void {
    clear(this.signals);
    if (this.items.length === 0) {
      this.signals.append(h("p", { class: "fd-empty muted" }, this.view.id === "unread" ? "没有未读的条目。" : "这里还没有条目。"));
      return;
    }
    for (const item of this.items) {
      const row = h("article", { class: `fd-signal${item.id === this.signalId ? " active" : ""}`, "data-signal-id": item.id, "data-status": item.status },
        h("button", { class: "fd-signal-title", onclick: () => void this.open(item.id) }, item.title),
        h("div", { class: "fd-signal-meta muted" }, this.sourceName(item), " · ", STATUS_LABELS[item.status] ?? item.status),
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
      this.showArticle(signal, signal.content || signal.summary || "", false);
      void this.showCaptured(signal);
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
      h("button", { id: "feed-original", class: "btn btn-ghost", disabled: !signal.url, title: "在浏览器中打开原文 (V)", onclick: () => void this.original() }, "打开原文"),
      h("button", { id: "feed-capture", class: "btn btn-primary", title: "把这一条存为知识库中的笔记 (C)", onclick: () => void this.capture() }, "存入知识库"),
      captured);
    this.article.append(h("div", { class: "fd-article-view" }, tools, articleFrame({ title: preview?.title ?? signal.title, meta, body })));
    this.article.dataset.signalId = signal.id;
    this.article.dataset.full = String(full);
  }

  private async preview(signal: Signal): Promise<void> {
    try {
      const preview = await withProgress("正在取出原网页的正文…", () => feed<Preview>("feed.web_clip.preview", { url: signal.url }));
      if (this.signalId !== signal.id) return;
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
      await commands.open_external_url({ url });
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
    if (!signal) return;
    let vaults: VaultEntry[];
    try {
      vaults = (await commands.knowledge_list_recent_vaults()).filter((v) => v.availability === "ok");
    } catch (error) {
      return notify(failureText(error), "error", "无法读取知识库列表");
    }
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
    else if (item) void this.triage(item, action);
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
