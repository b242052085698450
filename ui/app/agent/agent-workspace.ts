// The 智能体 workspace (every conversation, longer work and its history)
// and the right panel's agent tab (a short exchange about the open note).
import "./agent.css";
import { h } from "../dom";
import { errorSentence } from "../errors";
import { mountCraftLibrary } from "../crafts/craft-library";
import { registerPanel, registerWorkspace, type PanelContext } from "../shell/workspaces";
import { agentRpc, commandId } from "./agent-api";
import { mountConversationList } from "./conversation-list";
import { takePendingSources } from "./context-sources";
import { mountConversation, type ConversationView } from "./conversation-view";

function mountWorkspace(container: HTMLElement): { shown: () => void } {
  const center = h("div", { class: "agent-center" });
  // The crafts the agent made: in the conversations' place until one is chosen again.
  const crafts = h("div", { class: "agent-center agent-crafts", hidden: true });
  let library: { shown: () => void } | null = null;
  let view: ConversationView | null = null;
  const list = mountConversationList({
    pick: (id) => void pick(id),
    deleted: (id) => {
      if (view?.conversation() === id) void view.open(null);
      list.setCurrent(null);
    },
  });

  const fresh = h("button", { class: "btn btn-primary agent-new", onclick: () => void start() }, "新对话");
  const showCrafts = h("button", { class: "btn agent-crafts-open", title: "智能体做好并存入作品库的作品", onclick: () => toCrafts() }, "作品库");
  container.append(h("div", { class: "agent-ws" },
    h("aside", { class: "agent-side" }, h("div", { class: "agent-side-head" }, h("strong", {}, "对话"), fresh), list.element, showCrafts),
    center, crafts));
  view = mountConversation(center, { onConversation: (id) => { list.setCurrent(id); void list.load(); } });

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

  async function pick(id: string): Promise<void> {
    toConversation();
    list.setCurrent(id);
    await view!.open(id);
  }

  async function start(): Promise<void> {
    const id = crypto.randomUUID();
    try {
      await agentRpc("createConversation", { commandId: commandId(), conversationId: id });
      await pick(id);
      await list.load();
    } catch (error) {
      view?.tell(errorSentence(error));
    }
  }

  void list.load();
  return {
    shown: () => {
      void list.load();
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

export function installAgent(): void {
  // One view for the panel, kept across redraws so a running answer keeps streaming.
  let panelView: ConversationView | null = null;
  let panelContext: PanelContext | null = null;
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
