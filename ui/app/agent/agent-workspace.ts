// The 智能体 workspace (every conversation, longer work and its history)
// and the right panel's agent tab (a short exchange about the open note).
import "./agent.css";
import { clear, h } from "../dom";
import { errorSentence } from "../errors";
import { formatTime } from "../app-common";
import { mountCraftLibrary } from "../crafts/craft-library";
import { registerPanel, registerWorkspace, type PanelContext } from "../shell/workspaces";
import { agentRpc, commandId, type ConversationRecord } from "./agent-api";
import { takePendingSources } from "./context-sources";
import { mountConversation, type ConversationView } from "./conversation-view";

function mountWorkspace(container: HTMLElement): { shown: () => void } {
  const list = h("ul", { class: "agent-list", "aria-label": "对话" });
  const search = h("input", { class: "search-input agent-search", type: "search", placeholder: "搜索对话", "aria-label": "搜索对话" }) as HTMLInputElement;
  const status = h("p", { class: "agent-list-status muted", role: "status" });
  const center = h("div", { class: "agent-center" });
  // The crafts the agent made: in the conversations' place until one is chosen again.
  const crafts = h("div", { class: "agent-center agent-crafts", hidden: true });
  let library: { shown: () => void } | null = null;
  let view: ConversationView | null = null;
  let current: string | null = null;

  const fresh = h("button", { class: "btn btn-primary agent-new", onclick: () => void start() }, "新对话");
  const showCrafts = h("button", { class: "btn agent-crafts-open", title: "智能体做好并存入作品库的作品", onclick: () => toCrafts() }, "作品库");
  container.append(h("div", { class: "agent-ws" },
    h("aside", { class: "agent-side" }, h("div", { class: "agent-side-head" }, h("strong", {}, "对话"), fresh), search, list, status, showCrafts),
    center, crafts));
  view = mountConversation(center, { onConversation: (id) => { current = id; void load(); } });

  function toCrafts(): void {
    center.hidden = true;
    crafts.hidden = false;
    showCrafts.classList.add("current");
    if (library) library.shown();
    else library = mountCraftLibrary(crafts);
  }

  function toConversation(): void {
    crafts.hidden = true;
    center.hidden = false;
    showCrafts.classList.remove("current");
  }

  async function load(): Promise<void> {
    try {
      const { conversations } = await agentRpc<{ conversations: ConversationRecord[] }>("listConversations", { query: search.value, limit: 100 });
      clear(list);
      status.textContent = conversations.length === 0 ? "还没有对话。点“新对话”开始。" : "";
      for (const c of conversations) {
        list.append(h("li", { class: `agent-list-item${c.conversationId === current ? " current" : ""}`, "data-conversation": c.conversationId, onclick: () => void pick(c.conversationId) },
          h("span", { class: "agent-list-title" }, c.title || "未命名对话"),
          h("span", { class: "muted agent-list-time" }, formatTime(c.updatedAt / 1000))));
      }
    } catch (error) {
      status.textContent = errorSentence(error);
    }
  }

  async function pick(id: string): Promise<void> {
    toConversation();
    current = id;
    await view!.open(id);
    void load();
  }

  async function start(): Promise<void> {
    const id = crypto.randomUUID();
    try {
      await agentRpc("createConversation", { commandId: commandId(), conversationId: id });
      await pick(id);
    } catch (error) {
      status.textContent = errorSentence(error);
    }
  }

  search.addEventListener("input", () => void load());
  void load();
  return {
    shown: () => {
      void load();
      void view?.refreshModels();
      // What another workspace asked the agent about joins the open conversation.
      const asked = takePendingSources();
      if (asked.length > 0) {
        toConversation();
        void view?.addSources(asked);
      } else if (!crafts.hidden) library?.shown();
    },
  };
}

// One view for the panel, kept across redraws so a running answer keeps streaming.
let panelView: ConversationView | null = null;
let panelContext: PanelContext | null = null;

export function installAgent(): void {
  registerWorkspace("agent", mountWorkspace);
  registerPanel({
    id: "agent",
    label: "智能体",
    render(container, ctx) {
      if (!panelView || panelContext !== ctx) {
        panelContext = ctx;
        panelView = mountConversation(container, { panel: ctx });
      } else {
        container.append(panelView.element);
        void panelView.refreshModels();
      }
      panelView.noteChanged();
    },
  });
}
