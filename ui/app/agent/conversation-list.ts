// The 智能体 workspace's list of conversations: searched by title, each
// renamed or deleted in place (a deletion asks first, since the agent host
// then drops every message of it), and kept current by the host's list
// events, so a conversation made, renamed, answered or deleted in another
// view (the right panel, the reader) shows here at once.
import { clear, confirmDialog, h, promptDialog } from "../dom";
import { errorSentence } from "../errors";
import { formatTime } from "../app-common";
import { agentRpc, commandId, subscribeConversations, type ConversationRecord } from "./agent-api";

export interface ConversationListHost {
  // A conversation was chosen.
  pick(conversationId: string): void;
  // A conversation is gone (deleted here or elsewhere).
  deleted(conversationId: string): void;
}

export interface ConversationList {
  element: HTMLElement;
  load(): Promise<void>;
  // The conversation shown beside the list.
  setCurrent(conversationId: string | null): void;
}

const LIST_LIMIT = 100;

// Views showing a conversation (the right panel's, the reader's) let go of
// it once it is deleted here, rather than sending into one that is gone.
// Module-local: a change event with no state of its own; the list raises it, views subscribe with onConversationDeleted.
const deletedListeners = new Set<(conversationId: string) => void>();
export function onConversationDeleted(listener: (conversationId: string) => void): () => void {
  deletedListeners.add(listener);
  return () => deletedListeners.delete(listener);
}

export function conversationTitle(c: Pick<ConversationRecord, "title">): string {
  return c.title.trim() || "未命名对话";
}

export function mountConversationList(host: ConversationListHost): ConversationList {
  const list = h("ul", { class: "agent-list", "aria-label": "对话" });
  const search = h("input", { class: "search-input agent-search", type: "search", placeholder: "搜索对话", "aria-label": "搜索对话" }) as HTMLInputElement;
  const status = h("p", { class: "agent-list-status muted", role: "status" });
  const element = h("div", { class: "agent-list-box" }, search, list, status);
  let current: string | null = null;
  let shown: ConversationRecord[] = [];
  // Loads in flight: only the latest one draws.
  let loadSeq = 0;
  // What the last rename or deletion did, kept while the list is read again.
  let notice = "";
  const tell = (text: string) => {
    notice = text;
    status.textContent = text;
  };

  function draw(): void {
    clear(list);
    for (const c of shown) {
      const title = conversationTitle(c);
      list.append(h("li", { class: `agent-list-item${c.conversationId === current ? " current" : ""}`, "data-conversation": c.conversationId, onclick: () => host.pick(c.conversationId) },
        h("div", { class: "agent-list-row" },
          h("span", { class: "agent-list-title", title }, title),
          h("span", { class: "agent-list-actions" },
            h("button", { class: "agent-list-rename", title: "重命名", "aria-label": `重命名“${title}”`, onclick: (e: Event) => { e.stopPropagation(); void rename(c); } }, "✎"),
            h("button", { class: "agent-list-delete", title: "删除", "aria-label": `删除“${title}”`, onclick: (e: Event) => { e.stopPropagation(); void remove(c); } }, "×"))),
        h("span", { class: "muted agent-list-time" }, c.kind && c.kind !== "chat" ? `${kindLabel(c.kind)} · ${formatTime(c.updatedAt / 1000)}` : formatTime(c.updatedAt / 1000))));
    }
  }

  async function load(): Promise<void> {
    const mine = ++loadSeq;
    const query = search.value;
    try {
      const { conversations } = await agentRpc<{ conversations: ConversationRecord[] }>("listConversations", { query, limit: LIST_LIMIT });
      if (mine !== loadSeq) return;
      const before = new Set(shown.map((c) => c.conversationId));
      shown = conversations;
      status.textContent = conversations.length > 0 ? notice
        : query ? `没有标题含“${query}”的对话。` : "还没有对话。点“新对话”开始。";
      draw();
      // The one shown beside the list was deleted elsewhere.
      if (current && !query && before.has(current) && !conversations.some((c) => c.conversationId === current)) host.deleted(current);
    } catch (error) {
      if (mine === loadSeq) status.textContent = errorSentence(error);
    }
  }

  async function rename(c: ConversationRecord): Promise<void> {
    const title = await promptDialog("重命名对话", "新的名称", conversationTitle(c), "重命名", {
      act: async (text) => {
        try {
          await agentRpc("renameConversation", { commandId: commandId(), conversationId: c.conversationId, expectedRevision: c.revision, title: text });
          return null;
        } catch (error) {
          return errorSentence(error);
        }
      },
    });
    if (title !== null) {
      tell(`已重命名为“${title}”。`);
      await load();
    }
  }

  async function remove(c: ConversationRecord): Promise<void> {
    const ok = await confirmDialog("删除对话", `“${conversationTitle(c)}”和其中的全部消息将被删除，不能恢复。`, "删除", true);
    if (!ok) return;
    try {
      // The host names a conversation to delete by the id it was made with.
      await agentRpc("deleteConversation", { commandId: c.conversationId });
      tell(`已删除“${conversationTitle(c)}”。`);
      if (current === c.conversationId) host.deleted(c.conversationId);
      for (const listener of [...deletedListeners]) listener(c.conversationId);
      await load();
    } catch (error) {
      tell(errorSentence(error));
    }
  }

  // Many changes in a burst (an answer's steps) make one load.
  let due = false;
  const changed = () => {
    if (due) return;
    due = true;
    queueMicrotask(() => {
      due = false;
      void load();
    });
  };
  search.addEventListener("input", () => {
    notice = "";
    void load();
  });
  void subscribeConversations((event) => {
    if (event.kind === "conversationMetadataChanged") changed();
  }).catch(() => {
    // Without the list's events it is read again each time the workspace shows.
  });

  return {
    element,
    load,
    setCurrent(id) {
      current = id;
      for (const item of list.querySelectorAll<HTMLElement>(".agent-list-item")) item.classList.toggle("current", item.dataset.conversation === id);
    },
  };
}

function kindLabel(kind: string): string {
  switch (kind) {
    case "translate":
      return "翻译";
    case "explain":
      return "解释";
    default:
      return kind;
  }
}
