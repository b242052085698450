// The feed surface: a layer over the workspace with the subscriptions on
// the left (subscribe by URL at their head), the signals of the chosen one
// in the middle with their triage buttons and an undo, and the chosen
// article on the right in a sandboxed frame. It reloads when the core says
// feeds or signals changed (its own changes and the scheduler's refreshes).
import { h, clear, notify } from "../dom";
import { sentenceForCode } from "../errors";
import { on } from "../bridge";
import { articleFrame } from "./article-frame";
import { feed, STATUS_LABELS, TRIAGE } from "./feed-api";
import type { Signal, SignalItem, SignalList, Subscription } from "./feed-api";
import "./feeds.css";

function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class FeedsPanel {
  readonly element: HTMLElement;
  private readonly url: HTMLInputElement;
  private readonly subscriptions: HTMLElement;
  private readonly signals: HTMLElement;
  private readonly article: HTMLElement;
  private readonly status: HTMLElement;
  private sourceId = "";
  private signalId = "";
  private reloading: Promise<void> | null = null;

  constructor() {
    this.url = h("input", { id: "feed-url", class: "fd-input", type: "url", placeholder: "订阅地址（RSS 或 Atom）", "aria-label": "订阅地址" }) as HTMLInputElement;
    const form = h("form", { id: "feed-subscribe-form", class: "fd-subscribe" }, this.url,
      h("button", { id: "feed-subscribe", class: "btn btn-primary", type: "submit" }, "订阅"));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.subscribe(this.url.value.trim());
    });
    this.subscriptions = h("nav", { id: "feed-subscriptions", class: "fd-subscriptions", "aria-label": "订阅" });
    this.signals = h("section", { id: "feed-signals", class: "fd-signals", "aria-label": "条目" });
    this.article = h("section", { id: "feed-article", class: "fd-article", "aria-label": "正文" });
    this.status = h("span", { id: "feed-status", class: "fd-status" });
    this.element = h("section", { id: "feeds", class: "fd-layer", hidden: true },
      h("header", { class: "fd-bar" },
        h("strong", { class: "fd-title" }, "订阅"), form,
        h("button", { id: "feed-refresh", class: "btn btn-ghost", onclick: () => void this.refreshAll() }, "刷新全部"),
        h("button", { id: "feed-undo", class: "btn btn-ghost", onclick: () => void this.undo() }, "撤销"),
        this.status,
        h("button", { id: "feed-close", class: "icon-btn", title: "关闭", onclick: () => this.hide() }, "×")),
      h("div", { class: "fd-columns" }, this.subscriptions, this.signals, this.article));
    const reload = () => {
      if (!this.element.hidden) void this.reload();
    };
    on("ostrel-feed-subscriptions-changed", reload);
    on("ostrel-feed-signals-changed", reload);
  }

  async show(): Promise<void> {
    this.element.hidden = false;
    await this.reload();
  }

  hide(): void {
    this.element.hidden = true;
  }

  // One reload at a time; events that arrive meanwhile share it.
  private reload(): Promise<void> {
    if (!this.reloading) {
      this.reloading = this.load().finally(() => {
        this.reloading = null;
      });
    }
    return this.reloading;
  }

  private async load(): Promise<void> {
    try {
      const subs = await feed<Subscription[]>("feed.subscription.list");
      this.renderSubscriptions(subs);
      const input: Record<string, unknown> = { view: "all" };
      if (this.sourceId) input.sourceId = this.sourceId;
      const list = await feed<SignalList>("feed.signal.list", input);
      this.renderSignals(list.items);
      this.element.dataset.subscriptions = String(subs.length);
      this.element.dataset.signals = String(list.items.length);
    } catch (error) {
      notify(failureText(error), "error", "订阅不可用");
    }
  }

  private async subscribe(url: string): Promise<void> {
    if (!url) return;
    this.status.textContent = "订阅中…";
    try {
      const created = await feed<Subscription>("feed.subscription.create", { input: { url, title: url } });
      this.url.value = "";
      this.sourceId = created.id;
      this.status.textContent = created.initialFetchStatus === "partial_failure" ? `已订阅，首次获取未成功：${sentenceForCode(created.initialFetchCode ?? "") ?? "请稍后点“刷新”再试。"}` : "已订阅";
      await this.reload();
    } catch (error) {
      this.status.textContent = "";
      notify(failureText(error), "error", "无法订阅");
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
      await feed("feed.triage.apply", { signalId: item.id, action });
      this.status.textContent = "已处理";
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

  private renderSubscriptions(subs: Subscription[]): void {
    clear(this.subscriptions);
    const entry = (id: string, title: string, detail: string, failing: boolean) =>
      h("button", { class: `fd-sub${id === this.sourceId ? " active" : ""}${failing ? " failing" : ""}`, "data-subscription-id": id, title: detail,
        onclick: () => { this.sourceId = id; void this.reload(); } },
        h("span", { class: "fd-sub-title" }, title), h("span", { class: "fd-count" }, detail));
    this.subscriptions.append(entry("", "全部", "", false));
    for (const s of subs) {
      const failing = Boolean(s.lastError);
      this.subscriptions.append(entry(s.id, s.title, failing ? `获取失败：${s.lastError}` : String(s.signalCount), failing));
    }
  }

  private renderSignals(items: SignalItem[]): void {
    clear(this.signals);
    if (items.length === 0) {
      this.signals.append(h("p", { class: "fd-empty muted" }, "这里还没有条目。"));
      return;
    }
    for (const item of items) {
      const row = h("article", { class: `fd-signal${item.id === this.signalId ? " active" : ""}`, "data-signal-id": item.id, "data-status": item.status },
        h("button", { class: "fd-signal-title", onclick: () => void this.open(item.id) }, item.title),
        h("div", { class: "fd-signal-meta muted" }, item.sourceName ?? "", " · ", STATUS_LABELS[item.status] ?? item.status),
        h("div", { class: "fd-actions" }, ...TRIAGE.map((t) =>
          h("button", { class: "btn btn-ghost fd-action", "data-action": t.action, title: t.title, onclick: () => void this.triage(item, t.action) }, t.label))));
      this.signals.append(row);
    }
  }

  private async open(id: string): Promise<void> {
    this.signalId = id;
    for (const el of this.signals.querySelectorAll(".fd-signal")) el.classList.toggle("active", (el as HTMLElement).dataset.signalId === id);
    try {
      const signal = await feed<Signal>("feed.signal.get", { id });
      clear(this.article);
      const meta = [signal.sourceName, signal.author, signal.publishedAt?.slice(0, 10)].filter(Boolean).join(" · ");
      this.article.append(articleFrame({ title: signal.title, meta, body: signal.content || "" }));
      this.article.dataset.signalId = id;
    } catch (error) {
      notify(failureText(error), "error", "无法打开");
    }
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
