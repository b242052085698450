// What the next message will carry, shown before it is sent: each source
// of the conversation's context (notes, selections, files) with where it
// comes from, how long it is and whether the agent host can read it now,
// its text on request; and, once the conversation grows long, compaction:
// the agent host summarises the earlier messages, and later prompts carry
// the summary in their place.
import { clear, h } from "../dom";
import { errorSentence, sentenceForCode } from "../errors";
import { agentRpc, failureCode, type ContextCandidate } from "./agent-api";

export interface TraySource {
  candidate: ContextCandidate | { candidateId: string; title: string; kind: string };
  // Not yet set as the conversation's context: the candidate goes with the preview.
  unsent: boolean;
}

export interface ContextTrayHost {
  conversation(): string | null;
  sources(): TraySource[];
  // Messages of the conversation so far (asks and answers).
  messageCount(): number;
  // Whether the agent host compacts conversations.
  compacts(): Promise<boolean>;
  say(text: string, kind?: "info" | "error"): void;
}

export interface ContextTray {
  element: HTMLElement;
  // The sources or the conversation changed.
  changed(): void;
  // The conversation's compaction ended (told by its events).
  compactionTold(): void;
  // Messages came or went: whether compaction is worth offering.
  messagesChanged(): void;
}

interface Preview {
  text: string;
  complete: boolean;
  truncated: boolean;
}

interface Processing {
  sources: { candidateId: string; state: string }[];
  compaction: { state: string; code: string | null; throughSeq: string | null; summary: string | null };
}

// A conversation this long is offered compaction in the tray's heading.
export const LONG_CONVERSATION = 12;
// The agent host keeps the latest messages word for word: fewer than this leaves nothing to summarise.
export const COMPACTABLE = 3;

const SOURCE_LABELS: Record<string, string> = {
  knowledge: "知识库", reader: "阅读器", feed: "订阅", worktable: "数据集", note: "随手记",
};
const KIND_LABELS: Record<string, string> = {
  document: "文档", selection: "选区", attachment: "附件", vault: "知识库", folder: "文件夹", table: "数据表", record: "记录",
};

export function sourceLabel(candidate: TraySource["candidate"]): string {
  const owner = "ownerRef" in candidate && typeof candidate.ownerRef === "string" ? SOURCE_LABELS[candidate.ownerRef] : undefined;
  const kind = KIND_LABELS[candidate.kind] ?? candidate.kind;
  return owner ? `${owner} · ${kind}` : kind;
}

// A length as a person reads it: characters, in thousands past ten thousand.
export function sizeLabel(preview: Preview): string {
  const n = preview.text.length;
  const count = n >= 10_000 ? `${(n / 10_000).toFixed(1)} 万字` : `${n} 字`;
  return preview.truncated || !preview.complete ? `${count} 以上` : count;
}

export function compactionSentence(c: Processing["compaction"], code: string | null = c.code): string {
  switch (c.state) {
    case "running":
      return "正在压缩较早的消息…";
    case "completed":
      return `较早的消息（到第 ${c.throughSeq ?? "?"} 条）已由模型总结，之后的提问带上总结。`;
    case "failed":
      return `压缩没有完成：${(code ? sentenceForCode(code) : null) ?? "请稍后再试。"}`;
    case "nothing_to_compact":
      return "消息还不多，没有需要压缩的内容。";
    default:
      return "对话变长后，可以让模型把较早的消息总结起来，之后的提问带上总结。";
  }
}

export function mountContextTray(host: ContextTrayHost): ContextTray {
  const summary = h("summary", { class: "agent-tray-summary" }, "将发送的内容");
  const list = h("ul", { class: "agent-tray-sources", "aria-label": "将发送的上下文" });
  const previewBox = h("pre", { class: "agent-tray-preview", hidden: true });
  const compactState = h("p", { class: "muted agent-tray-compaction-state" });
  const compactSummary = h("details", { class: "agent-tray-compaction-summary", hidden: true }, h("summary", {}, "查看总结"), h("p", {}));
  const compact = h("button", { class: "btn btn-ghost agent-compact", title: "让模型总结较早的消息", onclick: () => void requestCompaction() }, "压缩较早的消息");
  const element = h("details", { class: "agent-tray" }, summary, list, previewBox,
    h("div", { class: "agent-tray-compaction" }, compactState, compact, compactSummary));
  const previews = new Map<string, Preview>();
  let processing: Processing | null = null;
  let loadSeq = 0;
  let offered = true;
  void host.compacts().then((yes) => {
    offered = yes;
    drawCompaction();
  });

  function drawSummary(): void {
    const sources = host.sources();
    const long = host.messageCount() >= LONG_CONVERSATION && processing?.compaction.state !== "completed";
    const sizes = sources.map((s) => previews.get(s.candidate.candidateId)?.text.length ?? 0).reduce((a, b) => a + b, 0);
    summary.textContent = `将发送的内容 · ${sources.length} 项${sizes > 0 ? ` · 约 ${sizes} 字` : ""}${long ? " · 对话较长，可以压缩" : ""}`;
    element.dataset.long = long ? "true" : "";
  }

  function draw(): void {
    clear(list);
    const conversation = host.conversation();
    const sources = host.sources();
    if (sources.length === 0) list.append(h("li", { class: "muted" }, "这条消息不带上下文。"));
    for (const s of sources) {
      const id = s.candidate.candidateId;
      const preview = previews.get(id);
      const state = processing?.sources.find((p) => p.candidateId === id)?.state;
      list.append(h("li", { class: "agent-tray-source", "data-candidate": id, "data-state": state ?? (s.unsent ? "unsent" : "") },
        h("span", { class: "agent-tray-title", title: s.candidate.title }, s.candidate.title),
        h("span", { class: "muted agent-tray-kind" }, sourceLabel(s.candidate)),
        h("span", { class: "agent-tray-size" }, preview ? sizeLabel(preview) : ""),
        state === "unavailable" ? h("span", { class: "agent-tray-unavailable" }, "现在读不到") : null,
        conversation ? h("button", { class: "btn btn-ghost agent-tray-show", onclick: () => void show(s) }, "预览") : null));
    }
    if (!conversation && sources.length > 0) list.append(h("li", { class: "muted" }, "发送第一条消息后，可以在这里查看每一项的长短和内容。"));
    drawCompaction();
  }

  function drawCompaction(): void {
    const c = processing?.compaction;
    compactState.textContent = c ? compactionSentence(c) : compactionSentence({ state: "none", code: null, throughSeq: null, summary: null });
    compact.hidden = !offered || !host.conversation() || host.messageCount() < COMPACTABLE || c?.state === "running";
    compactSummary.hidden = !c?.summary;
    if (c?.summary) compactSummary.querySelector("p")!.textContent = c.summary;
    drawSummary();
  }

  async function load(): Promise<void> {
    const conversation = host.conversation();
    const mine = ++loadSeq;
    if (!conversation) {
      processing = null;
      draw();
      return;
    }
    try {
      const sources = host.sources();
      const [state, ...read] = await Promise.all([
        agentRpc<Processing>("readContextProcessing", { conversationId: conversation }),
        ...sources.map((s) => previews.has(s.candidate.candidateId) ? Promise.resolve(null)
          : agentRpc<Preview>("previewContext", { conversationId: conversation, candidateId: s.candidate.candidateId, ...(s.unsent ? { candidate: s.candidate } : {}) })
            // A preview that cannot be read leaves the source listed without one.
            .catch(() => null)),
      ]);
      if (mine !== loadSeq) return;
      processing = state;
      sources.forEach((s, i) => {
        const p = read[i];
        if (p) previews.set(s.candidate.candidateId, p);
      });
    } catch (error) {
      if (mine === loadSeq) host.say(errorSentence(error), "error");
    }
    if (mine === loadSeq) draw();
  }

  async function show(s: TraySource): Promise<void> {
    const conversation = host.conversation();
    if (!conversation) return;
    try {
      const p = await agentRpc<Preview>("previewContext", { conversationId: conversation, candidateId: s.candidate.candidateId, sourceView: true, ...(s.unsent ? { candidate: s.candidate } : {}) });
      previewBox.hidden = false;
      previewBox.dataset.candidate = s.candidate.candidateId;
      previewBox.textContent = p.text || "（没有文字）";
    } catch (error) {
      host.say(failureCode(error) === "not_found" ? `“${s.candidate.title}”已不在上下文中，或它的来源已关闭。` : errorSentence(error), "error");
    }
  }

  async function requestCompaction(): Promise<void> {
    const conversation = host.conversation();
    if (!conversation) return;
    compact.disabled = true;
    try {
      const c = await agentRpc<Processing["compaction"]>("requestContextCompaction", { conversationId: conversation });
      if (processing) processing.compaction = c;
      else processing = { sources: [], compaction: c };
      draw();
    } catch (error) {
      host.say(errorSentence(error), "error");
    } finally {
      compact.disabled = false;
    }
  }

  element.addEventListener("toggle", () => {
    if (element.open) void load();
  });

  return {
    element,
    changed() {
      const ids = new Set(host.sources().map((s) => s.candidate.candidateId));
      for (const id of [...previews.keys()]) if (!ids.has(id)) previews.delete(id);
      previewBox.hidden = true;
      if (element.open) void load();
      else draw();
    },
    compactionTold() {
      void load();
    },
    messagesChanged() {
      drawCompaction();
    },
  };
}
