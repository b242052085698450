// One conversation with the agent: the context it carries (the open note,
// a selection, picked files), the folders it may read (granted through the
// folder dialog or from the recent list), the messages with the answer
// streaming in, each tool step, the confirmations the agent waits for, the
// questions it asks (answered in place), and the input with "/" quick commands; beside them what the next
// message carries (context-tray), the ratings of answers, the translation or explanation of a selection
// (selection-turns) and the run draft each message is sent under (run-drafts). The agent workspace, the right
// panel and the reader mount the same view.
import { api } from "../api";
import type { VaultEntry } from "../wire/vault";
import { commands } from "../commands";
import { clear, h } from "../dom";
import { errorSentence, sentenceForCode } from "../errors";
import type { PanelContext } from "../shell/workspaces";
import { attachable, grantVault, openOriginal, UPLOAD_LIMIT, uploadAttachment } from "./agent-uploads";
import { draggedVaultFile, LAST_VAULT_KEY, VAULT_FILE_TYPE, type DraggedVaultFile } from "../app-common";
import { openReaderDocument } from "../reader-opening";
import { markDropZone, NATIVE_DROP_EVENT } from "../native-drop";
import type { ReaderPdfSelection } from "../wire/reader";
import { agentRpc, attachments, commandId, DEFAULT_PROFILE_KEY, directories, failureCode, serviceLabel, subscribe, type ContextCandidate, type ContextRecord, type ModelProfile, type ServiceConfiguration } from "./agent-api";
import type { AttachmentStage, DirectoryGrant } from "../wire/agent";
import {
  activeRun, answerable, answerToReadBack, answerWords, chipsOfVault, effectSummary, emptyConversation, retryableTurn, takeStoredAnswer, toolLabel, vaultOfPath,
  type ConversationState, type Inquiry, type Message, type Rating, type RunView, type ToolStep,
} from "./conversation-model";
import { conversationFeed, type ConversationFeed } from "./conversation-feed";
import { MENTION_KIND_LABELS, mentionItems, mentionKind, sourceMentions, type MentionFile } from "./mention-model";
import { offeredSources, SOURCE_KIND_LABELS, type ContextSource } from "./context-sources";
import { parseCapture } from "../quick-notes/capture-model";
import { walkVaultFiles } from "../vault-walk";
import { mountCreateMode, type CreateModeView } from "./create-mode";
import { mountEditMode, type EditModeView } from "./edit-mode";
import { loadQuickCommands, type QuickCommand } from "./quick-commands";
import { craftDelivery } from "../../tasks/craft-delivery";
import { mountContextTray, type TraySource } from "./context-tray";
import { onModelsChanged } from "./model-config";
import { onConversationDeleted } from "./conversation-list";
import { ratingButtons } from "./message-rating";
import { RunDrafts, runtimeLabel, type PreparedSend } from "./run-drafts";
import { SELECTION_TURN_LABELS, selectionRefusal, startSelectionTurn, type SelectionSource, type SelectionTurnKind } from "./selection-turns";

export interface ConversationOptions {
  // The right panel passes its context: the open note becomes context.
  panel?: PanelContext;
  // Told when the view starts a conversation of its own.
  onConversation?: (conversationId: string) => void;
}

export interface ConversationView {
  element: HTMLElement;
  open(conversationId: string | null): Promise<void>;
  // The open note changed (the panel only).
  noteChanged(): void;
  // The model list again (after the settings changed it).
  refreshModels(): Promise<void>;
  // A dataset table, feed item or reader file handed over by its workspace, as context.
  addSources(sources: readonly ContextSource[]): Promise<void>;
  conversation(): string | null;
  // A sentence in the view's status line.
  tell(text: string): void;
  // Translates or explains a selection beside this conversation.
  selectionTurn(kind: SelectionTurnKind, source: SelectionSource): Promise<void>;
}

// What the agent host offers, asked once.
interface Capabilities {
  translate?: boolean;
  explain?: boolean;
  compaction?: boolean;
}
// Module-local: the host's content capabilities asked once, as a cache; a failed answer is asked again.
let capabilities: Promise<Capabilities> | null = null;
function contentCapabilities(): Promise<Capabilities> {
  capabilities ??= agentRpc<Capabilities>("contentCapabilities", {}).catch(() => {
    capabilities = null;
    return { translate: true, explain: true, compaction: true };
  });
  return capabilities;
}

interface Chip {
  candidate: ContextCandidate;
  label: string;
  automatic: boolean;
  // The vault the context came from (none for files outside any vault).
  vault?: string | null;
}


// The vault the panel last showed, for "@" in the workspace.
// Module-local: shared by this module's conversation views only (the panel's sets it, the workspace's reads it).
let lastVault: string | null = null;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function reason(code: string | null): string {
  if (!code) return "";
  return sentenceForCode(code) ?? `（${code}）`;
}

export function mountConversation(container: HTMLElement, options: ConversationOptions = {}): ConversationView {
  const panel = options.panel ?? null;
  let conversationId: string | null = null;
  let state: ConversationState = emptyConversation();
  let release: (() => void) | null = null;
  let feed: ConversationFeed | null = null;
  let chips: Chip[] = [];
  let contextRevision = "0";
  let contextSent = "";
  let removedNote: string | null = null;
  let staged: AttachmentStage[] = [];
  // The vault file an upload was read from, by its stage.
  const origins = new Map<string, DraggedVaultFile>();
  // The reader's file a file dropped from another program became, by its stage.
  const readerOrigins = new Map<string, string>();
  // The registered vaults, for offering one the agent was refused.
  let vaults: VaultEntry[] = [];
  const offered = new Set<string>();
  let grants: DirectoryGrant[] = [];
  let quick: QuickCommand[] = [];
  let quickIndex = 0;
  // The editor's selection when the pointer pressed "添加选区".
  let pressedSelection: { text: string; from: number; to: number } | null = null;
  const currentSelection = () => {
    const text = panel?.selection?.() ?? "";
    const range = panel?.selectionRange?.() ?? null;
    return text && range ? { text, ...range } : null;
  };

  const model = h("select", { class: "agent-model", "aria-label": "模型" }) as HTMLSelectElement;
  const runTarget = h("span", { class: "muted agent-run-target" });
  const drafts = new RunDrafts((target) => {
    runTarget.textContent = target ? `由${runtimeLabel(target.runtimeProviderId)}运行` : "";
    runTarget.title = target ? `${target.modelServiceId} · ${target.modelId}` : "";
  });
  // The candidates each message this view sent went with, by the message's id.
  const sentWith = new Map<string, PreparedSend["candidates"]>();
  const selectionTurns = h("div", { class: "agent-selection-turns" });
  const permission = h("select", { class: "agent-permission", "aria-label": "操作确认", title: "智能体访问文件夹前是否先问你" },
    h("option", { value: "auto" }, "自动执行"),
    h("option", { value: "ask" }, "每步确认")) as HTMLSelectElement;
  const chipRow = h("div", { class: "agent-chips", "aria-label": "上下文" });
  const grantRow = h("div", { class: "agent-grants", "aria-label": "已授权的文件夹" });
  const recentList = h("ul", { class: "agent-recent", "aria-label": "最近的文件夹" });
  const recentBox = h("details", { class: "agent-recent-box" }, h("summary", {}, "最近的文件夹"), recentList);
  const messages = h("div", { class: "agent-messages", role: "log", "aria-live": "polite" });
  const status = h("p", { class: "agent-status", role: "status" });
  const input = h("textarea", { class: "agent-input", rows: 3, placeholder: "输入要求，“/” 选择快捷指令，“@” 关联文件", "aria-label": "给智能体的消息" }) as HTMLTextAreaElement;
  const quickMenu = h("ul", { class: "agent-quick", role: "listbox", hidden: true });
  const send = h("button", { class: "btn btn-primary agent-send", onclick: () => void sendMessage() }, "发送");
  const cancel = h("button", { class: "btn btn-ghost agent-cancel", hidden: true, onclick: () => void cancelRun() }, "停止");

  // The panel's three modes: 对话 answers only, 编辑 works on the open
  // note, 创作 writes a new one.
  const mode = h("select", { class: "agent-mode", "aria-label": "模式" },
    h("option", { value: "chat" }, "对话"), h("option", { value: "edit" }, "编辑"), h("option", { value: "create" }, "创作")) as HTMLSelectElement;
  const runWatchers = new Map<string, (run: RunView) => void>();
  const contextBar = h("div", { class: "agent-context" }, chipRow,
    panel ? h("button", { class: "btn btn-ghost agent-add-note", title: "把当前笔记作为上下文", onclick: () => void addNote(true) }, "添加当前笔记") : null,
    panel ? h("button", {
      class: "btn btn-ghost agent-add-selection", title: "把编辑器中选中的文字作为上下文",
      // The pointer press would take the focus and the selection from the
      // editor: the selection is read before, and the press kept from the editor.
      onmousedown: (e: Event) => { e.preventDefault(); pressedSelection = currentSelection(); },
      onclick: () => void addSelection(),
    }, "添加选区") : null,
    ...(panel ? (["translate", "explain"] as const).map((kind) => h("button", {
      class: `btn btn-ghost agent-${kind}-selection`, title: `${SELECTION_TURN_LABELS[kind]}编辑器中选中的文字`,
      onmousedown: (e: Event) => { e.preventDefault(); pressedSelection = currentSelection(); },
      onclick: () => void editorSelectionTurn(kind),
    }, `${SELECTION_TURN_LABELS[kind]}选区`)) : []),
    h("button", { class: "btn btn-ghost agent-attach", title: "选择一个文件作为上下文", onclick: () => void attachFile() }, "附加文件…"));
  const folderBar = h("div", { class: "agent-folders" }, h("span", { class: "section-label" }, "文件夹"), grantRow,
    h("button", { class: "btn btn-ghost agent-grant-folder", onclick: () => void grantFolder() }, "授权文件夹…"),
    h("button", { class: "btn btn-ghost agent-grant-vault", title: "让智能体读写当前知识库中的文件", onclick: () => void grantCurrentVault() }, "授权当前知识库"), recentBox);
  const compose = h("footer", { class: "agent-compose" }, quickMenu, input, h("div", { class: "agent-compose-buttons" }, cancel, send));
  const modePane = h("div", { class: "agent-mode-pane" });
  const tray = mountContextTray({
    conversation: () => conversationId,
    sources: () => traySources(),
    messageCount: () => state.messages.length,
    compacts: async () => (await contentCapabilities()).compaction !== false,
    say: (text, kind) => say(text, kind),
  });
  const element = h("section", { class: `agent-conv${panel ? " agent-conv-panel" : ""}`, "data-mode": "chat" },
    h("header", { class: "agent-head" }, panel ? mode : null, model, runTarget, permission),
    contextBar, tray.element, folderBar, modePane, selectionTurns, messages, status, compose);
  container.append(element);

  const say = (text: string, kind: "info" | "error" = "info") => {
    status.textContent = text;
    status.dataset.kind = kind;
  };

  // ---- models ----
  const NO_MODEL = "还没有可用的模型。请先在“设置”的“模型”中添加模型服务并选择模型。";
  // Read again as soon as the settings change them, wherever this view is.
  onModelsChanged(() => void loadModels());
  // A conversation deleted in the 智能体 workspace is let go here too.
  onConversationDeleted((id) => {
    if (id === conversationId) void open(null);
  });
  async function loadModels(): Promise<void> {
    try {
      const [{ profiles }, { configurations }] = await Promise.all([
        agentRpc<{ profiles: ModelProfile[] }>("listModelProfiles", {}),
        agentRpc<{ configurations: ServiceConfiguration[] }>("listModelServiceConfigurations", {}),
      ]);
      const services = new Map(configurations.map((c) => [c.serviceConfigId, c]));
      const usable = profiles.filter((p) => p.lifecycle === "active" && services.get(p.serviceConfigId)?.enabled !== false);
      clear(model);
      const preferred = storage()?.getItem(DEFAULT_PROFILE_KEY);
      for (const p of usable) {
        const service = services.get(p.serviceConfigId);
        model.append(h("option", { value: p.profileId, "data-revision": p.revision, "data-service-revision": service?.serviceRevision ?? "", selected: p.profileId === preferred }, `${serviceLabel(service?.modelServiceId ?? "")} · ${p.modelId}`));
      }
      if (usable.length === 0) {
        model.append(h("option", { value: "" }, "未配置模型"));
        say(NO_MODEL);
      } else if (status.textContent === NO_MODEL) say("");
    } catch (error) {
      clear(model);
      model.append(h("option", { value: "" }, "模型不可用"));
      say(errorSentence(error), "error");
    }
  }

  // ---- conversation ----
  async function ensureConversation(): Promise<string> {
    if (conversationId) return conversationId;
    const id = crypto.randomUUID();
    await agentRpc("createConversation", { commandId: commandId(), conversationId: id });
    await open(id);
    options.onConversation?.(id);
    return id;
  }

  async function open(id: string | null): Promise<void> {
    release?.();
    release = null;
    feed?.stop();
    feed = null;
    // Context picked before the first message goes with the conversation made for it.
    if (conversationId !== null) {
      chips = chips.filter((c) => c.automatic);
      staged = [];
    }
    conversationId = id;
    state = emptyConversation();
    drafts.forget();
    runTarget.textContent = "";
    contextRevision = "0";
    contextSent = "";
    grants = [];
    element.dataset.conversation = id ?? "";
    draw();
    if (!id) {
      drawGrants();
      return;
    }
    try {
      // A burst of events (the answer so far, told again) is drawn once.
      let compactionSeen = state.compaction;
      feed = conversationFeed(() => state, () => {
        draw();
        if (state.compaction !== compactionSeen) {
          compactionSeen = state.compaction;
          tray.compactionTold();
        }
        void readBackAnswer(id);
        // The vault list read again for each new refusal, since vaults come and go.
        const refused = [...state.runs.values()].flatMap((r) => r.tools).filter((t) => t.code === "scope_denied" && t.path && !offered.has(t.toolCallId));
        for (const t of refused) offered.add(t.toolCallId);
        if (refused.length > 0) void loadVaults().then(draw);
        for (const [runId, watcher] of runWatchers) {
          const run = state.runs.get(runId);
          if (run) watcher(run);
        }
      });
      const taking = feed;
      release = await subscribe(id, (event) => taking.take(event as Record<string, unknown>));
      const [context, mode] = await Promise.all([
        agentRpc<ContextRecord>("readContext", { conversationId: id }),
        agentRpc<{ mode: string }>("readPermissionMode", { conversationId: id }).catch(() => ({ mode: "auto" })),
      ]);
      contextRevision = context.revision;
      for (const c of context.associations) if (!chips.some((x) => x.candidate.candidateId === c.candidateId)) chips.push({ candidate: c, label: c.title, automatic: false, vault: c.surface === "knowledge" && typeof c.rootRef === "string" ? c.rootRef : null });
      // What the host holds; chips added before the conversation existed still go with the next message.
      contextSent = context.associations.map((c) => c.candidateId).join(",");
      permission.value = mode.mode === "ask" ? "ask" : "auto";
      drawChips();
      await refreshGrants();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  // An answer that was streaming when this view began to follow it is
  // shown whole once stored, rather than from where the view came in.
  const ANSWER_PAGE = 20;
  let readingBack = false;
  async function readBackAnswer(id: string): Promise<void> {
    const run = answerToReadBack(state);
    if (!run || readingBack) return;
    readingBack = true;
    const shown = state;
    try {
      const page = await agentRpc<{ messages: unknown[] }>("readHistory", { conversationId: id, limit: ANSWER_PAGE });
      if (shown === state && takeStoredAnswer(state, run, page.messages)) draw();
    } catch {
      // The end it saw stays shown.
    } finally {
      readingBack = false;
    }
  }

  // ---- context ----
  const chipKey = () => chips.map((c) => c.candidate.candidateId).join(",");

  // The chips and attachments as the tray lists them.
  function traySources(): TraySource[] {
    const held = new Set(contextSent.split(",").filter((x) => x));
    return [...chips.map((c) => ({ candidate: c.candidate, unsent: !held.has(c.candidate.candidateId) })),
      ...staged.map((a) => ({ candidate: { candidateId: a.sourceRef, title: a.name ?? "附件", kind: "attachment" }, unsent: false }))];
  }

  function drawChips(): void {
    tray.changed();
    clear(chipRow);
    for (const chip of chips) {
      chipRow.append(h("span", { class: `agent-chip${chip.automatic ? " automatic" : ""}`, "data-candidate": chip.candidate.candidateId, "data-kind": chip.candidate.kind, title: chip.label },
        h("span", { class: "agent-chip-label" }, chip.label),
        h("button", { class: "agent-chip-remove", "aria-label": `移除 ${chip.label}`, title: "移除", onclick: () => removeChip(chip) }, "×")));
    }
    for (const stage of staged) {
      chipRow.append(h("span", { class: "agent-chip attachment", "data-source": stage.sourceRef },
        h("button", { class: "agent-chip-label agent-chip-open", title: "打开原文件", onclick: () => void showOriginal(stage) }, stage.name ?? "附件"),
        h("button", { class: "agent-chip-remove", "aria-label": "移除附件", onclick: () => void removeStage(stage) }, "×")));
    }
  }

  function removeChip(chip: Chip): void {
    chips = chips.filter((c) => c !== chip);
    if (chip.automatic) removedNote = panel?.document()?.stableId ?? null;
    drawChips();
  }

  async function publish(publication: Record<string, unknown>): Promise<ContextCandidate> {
    const { candidate } = await agentRpc<{ candidate: ContextCandidate }>("publishContextSource", publication);
    return candidate;
  }

  async function addSource(source: ContextSource): Promise<void> {
    try {
      const candidate = await publish(source.prepare ? await source.prepare() : source.publication);
      if (!chips.some((c) => c.candidate.candidateId === candidate.candidateId)) chips.push({ candidate, label: source.label, automatic: false, vault: null });
      drawChips();
      say(`已把“${source.label}”加入上下文。`);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  async function addNote(explicit: boolean): Promise<void> {
    const doc = panel?.document();
    if (!doc) {
      if (explicit) say("没有打开的笔记。请先在知识库中打开一篇笔记。");
      return;
    }
    const title = doc.relPath.split("/").pop() || doc.relPath;
    try {
      const candidate = await publish({ surface: "knowledge", rootRef: doc.recentId, objectRef: doc.stableId, parentRef: null, kind: "document", paneRef: "knowledge-editor", title, text: "", complete: true, origin: explicit ? "explicit" : "automatic" });
      chips = chips.filter((c) => !(c.automatic && c.candidate.objectRef !== doc.stableId) && c.candidate.candidateId !== candidate.candidateId);
      chips.push({ candidate, label: title, automatic: !explicit, vault: doc.recentId });
      if (explicit) removedNote = null;
      drawChips();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  async function addSelection(): Promise<void> {
    const doc = panel?.document();
    const picked = currentSelection() ?? pressedSelection;
    pressedSelection = null;
    if (!doc || !picked) {
      say("没有选中的文字。请先在编辑器中选中一段文字，再点“添加选区”。");
      return;
    }
    const name = doc.relPath.split("/").pop() || doc.relPath;
    try {
      const candidate = await publish({ surface: "knowledge", rootRef: doc.recentId, objectRef: doc.stableId, parentRef: null, kind: "selection", paneRef: "knowledge-editor", title: `选区 · ${name}`, text: picked.text, complete: true, origin: "explicit",
        // A selection is read from the editor's buffer: where it lies and which saved version it was drawn on.
        readMode: "visible-buffer", selection: { rangeRef: `${picked.from}-${picked.to}`, sourceVersion: doc.baseHash || "unsaved" } });
      if (!chips.some((c) => c.candidate.candidateId === candidate.candidateId)) chips.push({ candidate, label: `选区 · ${name}`, automatic: false, vault: doc.recentId });
      drawChips();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  async function attachFile(): Promise<void> {
    try {
      const id = await ensureConversation();
      const stage = await attachments.select(id);
      if (!stage) return;
      // Handed to the agent host at once, so the next message carries it.
      await attachments.commit(id, stage);
      staged.push(stage);
      drawChips();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  // The host is told first, so the next message no longer carries the file;
  // only then is the stage on disk dropped.
  async function removeStage(stage: AttachmentStage): Promise<void> {
    const id = conversationId;
    if (!id) {
      staged = staged.filter((s) => s !== stage);
      drawChips();
      return;
    }
    try {
      const record = await withdrawContext(id, stage.sourceRef);
      // Gone already (a restarted host forgets its stages): nothing to withdraw.
      if (record) contextRevision = record.revision;
      staged = staged.filter((s) => s !== stage);
      drawChips();
      // best effort: the attachment is out of the staged list and no later message carries it.
      await attachments.discard(id, stage.sourceRef).catch(() => {});
      say(`已移除附件“${stage.name ?? "附件"}”，之后的消息不会再带上它。`);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  // One retry after another change of the context moved its revision on.
  async function withdrawContext(id: string, candidateId: string): Promise<ContextRecord | null> {
    const remove = async (expectedRevision: string) => {
      try {
        return await agentRpc<ContextRecord>("removeContext", { commandId: commandId(), conversationId: id, expectedRevision, candidateId });
      } catch (error) {
        if (failureCode(error) === "not_found") return null;
        throw error;
      }
    };
    try {
      return await remove(contextRevision);
    } catch (error) {
      if (failureCode(error) !== "revision_conflict") throw error;
      const current = await agentRpc<ContextRecord>("readContext", { conversationId: id });
      return remove(current.revision);
    }
  }

  async function syncContext(id: string): Promise<void> {
    if (chipKey() === contextSent) return;
    const record = await agentRpc<ContextRecord>("setContext", {
      commandId: commandId(), conversationId: id, expectedRevision: contextRevision,
      associations: chips.map((c) => c.candidate), workingScope: { kind: "none" },
    });
    contextRevision = record.revision;
    contextSent = chipKey();
  }

  // ---- folders ----
  async function refreshGrants(): Promise<void> {
    if (conversationId) {
      try {
        const had = grants.length > 0;
        grants = (await directories.grants(conversationId)).grants;
        // The messages' "显示文件夹" comes and goes with the grants.
        if (had !== grants.length > 0) draw();
      } catch (error) {
        say(errorSentence(error), "error");
      }
    }
    drawGrants();
    await drawRecent();
  }

  function drawGrants(): void {
    clear(grantRow);
    if (grants.length === 0) grantRow.append(h("span", { class: "muted agent-no-grants" }, "没有授权的文件夹"));
    for (const g of grants) {
      grantRow.append(h("span", { class: "agent-grant", "data-path": g.canonicalRoot, title: g.canonicalRoot },
        h("span", { class: "agent-grant-name" }, g.canonicalRoot.split("/").pop() || g.canonicalRoot),
        h("span", { class: "agent-grant-mode muted" }, g.mode === "read" ? "只读" : "读写"),
        h("button", { class: "agent-grant-revoke", title: "收回授权", "aria-label": `收回 ${g.canonicalRoot}`, onclick: () => void revoke(g) }, "×")));
    }
  }

  async function drawRecent(): Promise<void> {
    let recent: Awaited<ReturnType<typeof directories.recent>> = [];
    try {
      recent = await directories.recent();
    } catch (error) {
      say(errorSentence(error), "error");
    }
    clear(recentList);
    if (recent.length === 0) recentList.append(h("li", { class: "muted" }, "还没有用过的文件夹"));
    for (const r of recent) {
      const granted = grants.some((g) => g.canonicalRoot === r.path);
      recentList.append(h("li", { class: "agent-recent-item", "data-path": r.path, title: r.path },
        h("span", { class: "agent-recent-name" }, r.name),
        h("span", { class: "agent-recent-path muted" }, r.path),
        h("button", { class: "btn btn-ghost agent-recent-grant", disabled: granted, onclick: () => void grantRecent(r.path) }, granted ? "已授权" : "授权"),
        h("button", { class: "btn btn-ghost agent-recent-forget", title: "从最近列表中移除（不会收回授权）", onclick: () => void forget(r.path) }, "忘记")));
    }
  }

  async function grantCurrentVault(): Promise<void> {
    const rootRef = panel?.document()?.recentId ?? localStorage.getItem(LAST_VAULT_KEY);
    if (!rootRef) return say("还没有打开知识库。请先在左上角打开一个知识库。");
    try {
      const id = await ensureConversation();
      await grantVault(id, rootRef);
      say("已授权当前知识库，智能体可以读写其中的文件。");
      await refreshGrants();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  // A picked file's original is the reader's; a file dragged from the tree
  // is opened where it lies; any other upload was only ever a copy.
  async function showOriginal(stage: AttachmentStage): Promise<void> {
    if (!conversationId) return;
    const name = stage.name ?? "附件";
    try {
      const readerId = await openOriginal(conversationId, stage.sourceRef);
      if (readerId) {
        if (!(await openReaderDocument(readerId))) say(`没能在阅读器中打开“${name}”的原文件。请在阅读器的最近文件中找到它再打开。`, "error");
        return;
      }
      const dropped = readerOrigins.get(stage.sourceRef);
      if (dropped) {
        if (!(await openReaderDocument(dropped))) say(`没能在阅读器中打开“${name}”的原文件。请在阅读器的最近文件中找到它再打开。`, "error");
        return;
      }
      const origin = origins.get(stage.sourceRef);
      if (origin && panel && (panel.vault?.() ?? panel.document()?.recentId) === origin.recentId) {
        await panel.openPath(origin.relPath);
        return;
      }
      say(`“${name}”是上传的副本，没有可以打开的原文件。需要时请从文件树或阅读器打开它。`);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  // Why a file cannot be attached, or null when it can.
  function refusal(name: string, size: number): string | null {
    if (size > UPLOAD_LIMIT) return `“${name}”超过 8 MB，不能作为附件。请换一个较小的文件。`;
    if (!attachable(name)) return `“${name}”不能作为附件：只能附加文本、Markdown、PDF、Word、Excel、PowerPoint、CSV 和图片文件。请换一个文件。`;
    if (size === 0) return `“${name}”是空文件，不能作为附件。请换一个有内容的文件。`;
    return null;
  }

  // Files dropped on the compose box become attachments of the next message.
  async function uploadDropped(files: { file: File; origin?: DraggedVaultFile; readerId?: string }[]): Promise<void> {
    try {
      const id = await ensureConversation();
      for (const { file, origin, readerId } of files) {
        const refused = refusal(file.name, file.size);
        if (refused) {
          say(refused, "error");
          continue;
        }
        const stage = await uploadAttachment(id, file, (sent) => say(`正在上传“${file.name}” ${Math.round((sent / Math.max(1, file.size)) * 100)}%`));
        await attachments.commit(id, stage);
        if (origin) origins.set(stage.sourceRef, origin);
        if (readerId) readerOrigins.set(stage.sourceRef, readerId);
        staged.push(stage);
        drawChips();
        say(`已附加“${file.name}”。`);
      }
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }
  // A file of the tree, read from its vault.
  async function uploadVaultFile(dragged: DraggedVaultFile): Promise<void> {
    try {
      const content = await commands.knowledge_vault_read_bytes({ recentId: dragged.recentId, stableId: dragged.stableId });
      await uploadDropped([{ file: new File([new Uint8Array(content.bytes)], dragged.name), origin: { ...dragged, relPath: content.relPath || dragged.relPath } }]);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }
  const droppable = (e: DragEvent) => !!e.dataTransfer && (e.dataTransfer.types.includes("Files") || e.dataTransfer.types.includes(VAULT_FILE_TYPE));
  compose.addEventListener("dragover", (e) => {
    if (!droppable(e)) return;
    e.preventDefault();
    compose.classList.add("drop-here");
  });
  compose.addEventListener("dragleave", () => compose.classList.remove("drop-here"));
  compose.addEventListener("drop", (e) => {
    compose.classList.remove("drop-here");
    const vaultFile = draggedVaultFile(e.dataTransfer?.getData(VAULT_FILE_TYPE) ?? "");
    const files = [...(e.dataTransfer?.files ?? [])];
    if (!vaultFile && files.length === 0) return;
    e.preventDefault();
    if (vaultFile) void uploadVaultFile(vaultFile);
    else void uploadDropped(files.map((file) => ({ file })));
  });
  // Files dropped from another program: the desktop has let the drop's file
  // through to the reader, which registers it as 附加文件… would; its bytes
  // are read from there. One drop gives one file, as it does to the reader.
  markDropZone(compose);
  compose.addEventListener(NATIVE_DROP_EVENT, (e) => void attachOutsideFile((e as CustomEvent<string[]>).detail));
  async function attachOutsideFile(paths: string[]): Promise<void> {
    const path = paths[0]!;
    const name = path.split("/").pop() || path;
    // The size is learnt from the reader; the kind is checked first.
    const kind = refusal(name, 1);
    if (kind) return say(kind, "error");
    let selection: ReaderPdfSelection;
    try {
      selection = await commands.accept_dropped_reader_pdf({ path });
    } catch {
      return say(`没能附加拖入的“${name}”。请再拖一次，或用“附加文件…”选择它。`, "error");
    }
    try {
      const refused = refusal(name, selection.byteSize);
      if (refused) return say(refused, "error");
      const bytes = await commands.reader_pdf_bytes({ sessionId: selection.sessionId });
      await uploadDropped([{ file: new File([bytes], name), readerId: selection.stableId }]);
      if (paths.length > 1) say(`已附加“${name}”。一次只附加拖入的一个文件，其余的请逐个拖入或用“附加文件…”选择。`);
    } catch (error) {
      say(errorSentence(error), "error");
    } finally {
      // best effort: the turn is over; a session the release misses is held longer, nothing written rides on it.
      void commands.release_reader_pdf({ sessionId: selection.sessionId }).catch(() => {});
    }
  }

  async function grantFolder(): Promise<void> {
    try {
      const id = await ensureConversation();
      say("请在对话框中选择要交给智能体读取的文件夹…");
      const grant = await directories.select(id, "read");
      say(grant ? `已授权“${grant.canonicalRoot}”，智能体可以读取其中的文件。` : "没有选择文件夹。");
      await refreshGrants();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  async function grantRecent(path: string): Promise<void> {
    try {
      const id = await ensureConversation();
      const grant = await directories.approve(id, path, "read");
      say(`已授权“${grant.canonicalRoot}”。`);
      await refreshGrants();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  async function revoke(grant: DirectoryGrant): Promise<void> {
    if (!conversationId) return;
    try {
      await directories.revoke(conversationId, grant.scopeRef);
      say(`已收回“${grant.canonicalRoot}”的授权。`);
      await refreshGrants();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  async function forget(path: string): Promise<void> {
    try {
      await directories.forget(path);
      await drawRecent();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  async function reveal(messageId: string): Promise<void> {
    if (!conversationId || grants.length === 0) return;
    try {
      await directories.reveal(conversationId, messageId, grants[0]!.scopeRef);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  // ---- runs ----
  // Sends one message with the context shown; the run's id, or null when
  // it did not start (the reason is shown).
  async function startRun(text: string): Promise<string | null> {
    const profileId = model.value;
    if (!profileId) {
      say(NO_MODEL, "error");
      return null;
    }
    try {
      const id = await ensureConversation();
      await syncContext(id);
      const inputParts = [{ kind: "text", text }];
      // The run's draft, then the context checked against it, then the send naming both.
      const { sent, prepared } = await drafts.send(id, profileId, async (draft) => {
        const ready = await agentRpc<{ contextPrepareId: string; candidates: PreparedSend["candidates"] }>("prepareContext", {
          conversationId: id, expectedContextRevision: contextRevision, draftId: draft.draftId, expectedDraftRevision: draft.revision, inputParts,
        });
        return { draftId: draft.draftId, expectedDraftRevision: draft.revision, contextPrepareId: ready.contextPrepareId, candidates: ready.candidates ?? [] };
      }, async (ready) => ({
        prepared: ready,
        sent: await agentRpc<{ runId?: string; messageId?: string }>("send", {
          commandId: commandId(), conversationId: id, inputParts, scopeRef: null,
          draftId: ready.draftId, expectedDraftRevision: ready.expectedDraftRevision, contextPrepareId: ready.contextPrepareId, language: "zh",
        }),
      }));
      const runId = typeof sent.runId === "string" ? sent.runId : null;
      const messageId = typeof sent.messageId === "string" ? sent.messageId : crypto.randomUUID();
      sentWith.set(messageId, prepared.candidates);
      state.messages.push({ messageId, role: "user", text, runId });
      say("");
      draw();
      return runId;
    } catch (error) {
      say(errorSentence(error), "error");
      return null;
    }
  }

  async function sendMessage(): Promise<void> {
    const text = input.value.trim();
    if (!text) return;
    send.disabled = true;
    // Out of the box at once: keys typed while it is sent begin the next message.
    input.value = "";
    try {
      // Not sent: the text goes back, before anything typed since, to try again.
      if (!(await startRun(text))) input.value = input.value ? `${text}\n${input.value}` : text;
    } finally {
      send.disabled = false;
    }
  }

  async function retry(text: string): Promise<void> {
    if (activeRun(state)) return;
    for (const b of messages.querySelectorAll<HTMLButtonElement>(".agent-retry")) b.disabled = true;
    if (!(await startRun(text))) draw();
  }

  async function cancelRunById(runId: string): Promise<void> {
    await agentRpc("cancel", { commandId: commandId(), runId });
  }

  // ---- the panel's modes ----
  let editView: EditModeView | null = null;
  let createView: CreateModeView | null = null;
  function showMode(): void {
    const which = panel ? mode.value : "chat";
    element.dataset.mode = which;
    if (panel && which === "edit") editView ??= mountEditMode(modePane, panel);
    if (panel && which === "create") {
      createView ??= mountCreateMode(modePane, panel, {
        run: startRun,
        watch: (runId, listener) => {
          runWatchers.set(runId, listener);
          const run = state.runs.get(runId);
          if (run) listener(run);
          return () => runWatchers.delete(runId);
        },
        cancel: cancelRunById,
      });
    }
    editView && (editView.element.hidden = which !== "edit");
    createView && (createView.element.hidden = which !== "create");
    modePane.hidden = which === "chat";
    messages.hidden = which !== "chat";
    compose.hidden = which !== "chat";
    // The edit works on the whole open note: no chips, no folders.
    contextBar.hidden = which === "edit";
    folderBar.hidden = which !== "chat";
    tray.element.hidden = which !== "chat";
  }
  mode.addEventListener("change", showMode);

  async function cancelRun(): Promise<void> {
    const run = activeRun(state);
    if (!run) return;
    cancel.disabled = true;
    try {
      await agentRpc("cancel", { commandId: commandId(), runId: run.runId });
      say("正在停止…");
    } catch (error) {
      say(errorSentence(error), "error");
    } finally {
      cancel.disabled = false;
    }
  }

  async function answerEffect(effectId: string, approved: boolean): Promise<void> {
    if (!conversationId) return;
    try {
      await agentRpc("confirmEffect", { conversationId, effectId, approved });
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  // The person's answer to a question the agent asked: an option, a text, or
  // none (skipped); the run goes on with it.
  const ANSWER_CHARS = 2000;
  const replyDrafts = new Map<string, string>();
  const skipped = new Set<string>();
  async function answerInquiry(run: RunView, inquiry: Inquiry, answer: { optionId: string } | { text: string } | null, card: HTMLElement): Promise<void> {
    if (!conversationId) return;
    if (answer && "text" in answer && [...answer.text].length > ANSWER_CHARS) {
      say(`回答最多 ${ANSWER_CHARS} 个字。请缩短后再发送。`, "error");
      return;
    }
    for (const control of card.querySelectorAll<HTMLButtonElement | HTMLTextAreaElement>("button, textarea")) control.disabled = true;
    try {
      await agentRpc("answerInquiry", {
        commandId: commandId(), conversationId, runId: run.runId, requestId: inquiry.requestId, sourceDigest: inquiry.sourceDigest,
        action: answer ? "answer" : "cancel", ...(answer ?? {}),
      });
      // Shown at once; the host's events confirm it.
      inquiry.status = answer ? "answered" : "cancelled";
      if (!answer) skipped.add(inquiry.requestId);
      replyDrafts.delete(inquiry.requestId);
      if (answer) inquiry.answer = answer;
      say("");
      draw();
    } catch (error) {
      // Gone meanwhile (the run ended): no longer answerable.
      if (failureCode(error) === "not_found") {
        inquiry.requestId = "";
        draw();
        say("这个问题已不能回答：智能体的任务已经结束。", "error");
        return;
      }
      for (const control of card.querySelectorAll<HTMLButtonElement | HTMLTextAreaElement>("button, textarea")) control.disabled = false;
      say(errorSentence(error), "error");
    }
  }

  function inquiryCard(run: RunView, inquiry: Inquiry): HTMLElement {
    const open = answerable(run, inquiry);
    const state = open ? "open" : inquiry.status === "open" ? "closed" : inquiry.status;
    const card = h("div", { class: `agent-inquiry ${state}`, role: "group", "aria-label": "智能体的提问", "data-inquiry": inquiry.toolCallId },
      h("strong", {}, open ? "智能体在问你" : "智能体问"), h("p", { class: "agent-inquiry-question" }, inquiry.question));
    if (open) {
      if (inquiry.options.length > 0) {
        card.append(h("div", { class: "agent-inquiry-options" }, ...inquiry.options.map((o) =>
          h("button", { class: "btn btn-ghost agent-inquiry-option", "data-option": o.optionId, onclick: () => void answerInquiry(run, inquiry, { optionId: o.optionId }, card) }, o.label))));
      } else {
        const reply = h("textarea", { class: "agent-inquiry-text", rows: 2, placeholder: "输入你的回答", "aria-label": "你的回答" }) as HTMLTextAreaElement;
        // Kept while the conversation is drawn again around it.
        reply.value = replyDrafts.get(inquiry.requestId) ?? "";
        reply.addEventListener("input", () => replyDrafts.set(inquiry.requestId, reply.value));
        const submit = () => {
          if (!reply.value.trim()) return say("请先输入回答，或点“跳过”。");
          void answerInquiry(run, inquiry, { text: reply.value.trim() }, card);
        };
        reply.addEventListener("keydown", (e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            submit();
          }
        });
        card.append(reply, h("div", { class: "agent-inquiry-buttons" }, h("button", { class: "btn btn-primary agent-inquiry-send", onclick: submit }, "回答")));
      }
      card.append(h("button", { class: "btn btn-ghost agent-inquiry-skip", title: "不回答，让智能体继续", onclick: () => void answerInquiry(run, inquiry, null, card) }, "跳过"));
    } else if (inquiry.status === "answered") {
      card.append(h("p", { class: "agent-inquiry-answer" }, `你的回答：${answerWords(inquiry) || "（已回答）"}`));
    } else {
      card.append(h("p", { class: "muted agent-inquiry-closed" },
        inquiry.status === "open" ? "这个问题已不能回答：智能体的任务已经结束。"
          : skipped.has(inquiry.requestId) ? "你跳过了这个问题。" : "这个问题已不能回答：任务已停止，没有收到回答。"));
    }
    return card;
  }

  permission.addEventListener("change", () => void (async () => {
    try {
      const id = await ensureConversation();
      await agentRpc("setPermissionMode", { conversationId: id, mode: permission.value });
    } catch (error) {
      say(errorSentence(error), "error");
    }
  })());
  // A model picked here is checked before it is kept as the default: one
  // changed or disabled meanwhile sends the list to be read again.
  model.addEventListener("change", () => void (async () => {
    const picked = model.selectedOptions[0];
    if (!picked?.value) return;
    try {
      await agentRpc("resolveModel", { profileId: picked.value, expectedRevision: picked.dataset.revision ?? "1",
        ...(picked.dataset.serviceRevision ? { expectedServiceRevision: picked.dataset.serviceRevision } : {}) });
      storage()?.setItem(DEFAULT_PROFILE_KEY, picked.value);
    } catch (error) {
      say(`这个模型的设置刚刚改变了，已重新读取模型列表。${errorSentence(error)}`, "error");
      await loadModels();
    }
  })());

  // ---- a vault the agent asked for ----
  async function loadVaults(): Promise<void> {
    try {
      vaults = await api.listRecent();
    } catch {
      vaults = [];
    }
  }

  // A folder call refused outside the grants, naming a folder inside a
  // registered vault: that vault is offered. The grant is for the vault's
  // root as the desktop registered it, never the path the agent named.
  function vaultOffer(t: ToolStep): HTMLElement | null {
    if (t.status !== "failed" || t.code !== "scope_denied" || !t.path) return null;
    const vault = vaultOfPath(t.path, vaults);
    if (!vault || grants.some((g) => t.path === g.canonicalRoot || t.path!.startsWith(`${g.canonicalRoot.replace(/\/+$/, "")}/`))) return null;
    return h("div", { class: "agent-vault-offer", "data-vault": vault.recentId },
      h("p", {}, `智能体想访问知识库“${vault.displayName}”中的“${t.path}”，但还没有授权。授权后请点“重试”再发一次要求。`),
      h("button", { class: "btn btn-primary agent-vault-approve", onclick: () => void approveVault(vault) }, `授权知识库“${vault.displayName}”`));
  }

  async function approveVault(vault: VaultEntry): Promise<void> {
    try {
      const id = await ensureConversation();
      await grantVault(id, vault.recentId);
      say(`已授权知识库“${vault.displayName}”，智能体可以读写其中的文件。`);
      await refreshGrants();
      draw();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  // ---- ratings and what a message was sent with ----
  async function rate(m: Message, rating: Rating): Promise<void> {
    if (!conversationId) return;
    try {
      await agentRpc("rateMessage", { commandId: commandId(), conversationId, messageId: m.messageId, rating });
      m.rating = rating;
      say(rating === null ? "已取消评价。" : "已记下你的评价。");
      draw();
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  function messageContext(m: Message): HTMLElement | null {
    const sent = m.role === "user" ? sentWith.get(m.messageId) : undefined;
    if (!sent || sent.length === 0) return null;
    return h("div", { class: "agent-msg-context", "aria-label": "这条消息带上的上下文" },
      ...sent.map((c) => h("button", { class: "agent-msg-context-item", "data-candidate": c.candidateId, title: "查看发送时带上的内容和它现在的样子", onclick: () => void showSentContext(m, c.candidateId) }, c.title)));
  }

  async function showSentContext(m: Message, candidateId: string): Promise<void> {
    if (!conversationId) return;
    try {
      const read = await agentRpc<{ candidate: { title: string; kind: string }; current?: { text?: string; error?: string } }>("readMessageContext", { conversationId, messageId: m.messageId, candidateId, currentSource: true });
      const now = read.current?.error ? "现在已读不到它。" : `它现在有 ${read.current?.text?.length ?? 0} 字。`;
      say(`这条消息发送时带上了“${read.candidate.title}”。${now}`);
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  // ---- translate and explain ----
  async function selectionTurn(kind: SelectionTurnKind, source: SelectionSource): Promise<void> {
    const refused = selectionRefusal(source.text);
    if (refused) return say(refused, "error");
    await modelsReady;
    const picked = model.selectedOptions[0];
    if (!picked?.value) return say(NO_MODEL, "error");
    const offered = await contentCapabilities();
    if (offered[kind] === false) return say(`智能体现在不能${SELECTION_TURN_LABELS[kind]}文字。请更新后再试。`, "error");
    try {
      const parent = await ensureConversation();
      say(`正在${SELECTION_TURN_LABELS[kind]}选中的文字…`);
      await startSelectionTurn(selectionTurns, kind, source, parent, {
        profileId: picked.value, revision: picked.dataset.revision ?? "1", serviceRevision: picked.dataset.serviceRevision || undefined,
      });
      say("");
    } catch (error) {
      say(errorSentence(error), "error");
    }
  }

  async function editorSelectionTurn(kind: SelectionTurnKind): Promise<void> {
    const doc = panel?.document();
    const picked = currentSelection() ?? pressedSelection;
    pressedSelection = null;
    if (!doc || !picked) return say(`没有选中的文字。请先在编辑器中选中一段文字，再点“${SELECTION_TURN_LABELS[kind]}选区”。`);
    const name = doc.relPath.split("/").pop() || doc.relPath;
    await selectionTurn(kind, { text: picked.text, sourceRef: doc.stableId, sourceVersion: doc.baseHash || "unsaved", label: name });
  }

  // ---- drawing ----
  function runBlock(run: RunView): HTMLElement {
    const block = h("div", { class: `agent-run state-${run.state}`, "data-run": run.runId });
    if (run.tools.length > 0) {
      block.append(h("ol", { class: "agent-tools" }, ...run.tools.map((t) =>
        h("li", { class: `agent-tool ${t.status}`, "data-tool": t.toolName },
          h("span", {}, toolLabel(t.toolName)),
          t.status === "failed" ? h("span", { class: "agent-tool-code" }, `：${reason(t.code)}`) : h("span", { class: "muted" }, " ✓"),
          vaultOffer(t),
          t.status === "succeeded" && t.toolName === "craft_page" ? craftDelivery(t.outputText) : null))));
    }
    for (const effect of run.effects) {
      block.append(h("div", { class: "agent-effect", role: "alertdialog", "data-effect": effect.effectId },
        h("strong", {}, "需要你确认"),
        h("p", {}, `智能体想要${effectSummary(effect)}。`),
        h("div", { class: "agent-effect-buttons" },
          h("button", { class: "btn btn-primary agent-allow", onclick: () => void answerEffect(effect.effectId, true) }, "允许"),
          h("button", { class: "btn btn-ghost agent-deny", onclick: () => void answerEffect(effect.effectId, false) }, "拒绝"))));
    }
    for (const inquiry of run.inquiries) block.append(inquiryCard(run, inquiry));
    const answered = state.messages.some((m) => m.runId === run.runId && m.role === "assistant");
    if (run.text && !answered) block.append(h("div", { class: `agent-msg assistant${run.state === "completed" ? "" : " streaming"}`, "data-role": "assistant" }, run.text));
    if (run.state === "running" && !run.text && run.effects.length === 0 && !run.inquiries.some((q) => answerable(run, q))) block.append(h("p", { class: "muted agent-thinking" }, "正在思考…"));
    if (run.state === "failed") block.append(h("p", { class: "agent-run-error" }, reason(run.code) || "这次任务没有完成。请再试一次。"));
    if (run.state === "cancelled") block.append(h("p", { class: "muted agent-run-cancelled" }, "已停止。"));
    return block;
  }

  function draw(): void {
    clear(messages);
    if (!conversationId && state.messages.length === 0) {
      messages.append(h("div", { class: "agent-empty muted" },
        h("p", {}, panel ? "围绕当前笔记提问、总结或讨论。当前笔记会作为上下文交给智能体。" : "开始一段新的对话。可以添加笔记、选区、文件和授权的文件夹作为上下文。")));
    }
    const drawnRuns = new Set<string>();
    for (const m of state.messages) {
      messages.append(h("div", { class: `agent-msg ${m.role}`, "data-role": m.role, "data-message": m.messageId }, m.text,
        m.role === "assistant" && grants.length > 0 ? h("button", { class: "btn btn-ghost agent-reveal", title: "在文件管理器中显示这条消息用到的文件夹", onclick: () => void reveal(m.messageId) }, "显示文件夹") : null));
      // Beside the message, so its text stays the message's own.
      for (const beside of [ratingButtons(m, (rating) => rate(m, rating)), messageContext(m)]) if (beside) messages.append(beside);
      if (m.runId && m.role === "user") {
        const run = state.runs.get(m.runId);
        if (run) {
          messages.append(runBlock(run));
          drawnRuns.add(run.runId);
        }
      }
    }
    for (const runId of state.order) if (!drawnRuns.has(runId)) messages.append(runBlock(state.runs.get(runId)!));
    // Under the last request's answer (or where it stopped): send it again.
    const again = retryableTurn(state);
    if (again) messages.append(h("div", { class: "agent-retry-row" }, h("button", { class: "btn btn-ghost agent-retry", title: "把上一次的要求再发一次", onclick: () => void retry(again.text) }, "重试")));
    tray.messagesChanged();
    const active = activeRun(state);
    cancel.hidden = !active;
    element.dataset.running = active ? active.state : "";
    messages.scrollTop = messages.scrollHeight;
  }

  // ---- "/" quick commands and "@" references ----
  interface MenuItem {
    id: string;
    label: string;
    iconUrl?: string;
    mark: string;
    pick: () => void;
  }
  let menu: MenuItem[] = [];
  let mentionSeq = 0;

  function showMenu(items: MenuItem[]): void {
    menu = items;
    clear(quickMenu);
    quickMenu.hidden = items.length === 0;
    quickIndex = Math.min(quickIndex, Math.max(0, items.length - 1));
    items.forEach((item, i) => {
      quickMenu.append(h("li", { class: `agent-quick-item${i === quickIndex ? " current" : ""}`, role: "option", "aria-selected": String(i === quickIndex), "data-id": item.id, onclick: () => item.pick() },
        item.iconUrl ? h("img", { class: "agent-quick-icon", src: item.iconUrl, alt: "" }) : h("span", { class: "agent-quick-icon" }, item.mark),
        h("span", {}, item.label)));
    });
  }
  const hideMenu = () => {
    menu = [];
    quickMenu.hidden = true;
  };

  function quickItems(filter: string): MenuItem[] {
    return quick.filter((q) => q.title.includes(filter)).map((q) => ({
      id: q.id, label: q.title, iconUrl: q.iconUrl, mark: "/",
      pick: () => {
        input.value = q.prompt;
        hideMenu();
        input.focus();
      },
    }));
  }

  // The vault's files and records for "@", read when "@" is typed and kept
  // while the query after it grows.
  let mentionSource: { recentId: string; files: MentionFile[]; texts: Map<string, string> } | null = null;
  async function mentionFiles(recentId: string, fresh: boolean): Promise<NonNullable<typeof mentionSource>> {
    if (mentionSource?.recentId === recentId && !fresh) return mentionSource;
    const files = (await walkVaultFiles(recentId)).map((n) => ({ relPath: n.relPath, name: n.name, stableId: n.objectRef!.stableId }));
    // Records are named by their text: the newest ones are read.
    const newest = files.filter((f) => mentionKind(f.relPath) === "capture").sort((a, b) => b.relPath.localeCompare(a.relPath)).slice(0, 50);
    const texts = new Map<string, string>();
    // A capture that cannot be read is offered by its name only.
    await Promise.all(newest.map((f) => api.read(recentId, f.stableId).then((c) => texts.set(f.stableId, parseCapture(f.relPath, f.stableId, c.text).text)).catch(() => null)));
    mentionSource = { recentId, files, texts };
    return mentionSource;
  }

  // A note, file or record of the open vault named after "@", added as context.
  async function mention(query: string, at: number): Promise<void> {
    const recentId = panel?.vault?.() ?? panel?.document()?.recentId ?? lastVault ?? storage()?.getItem(LAST_VAULT_KEY) ?? null;
    const others = sourceMentions(query, offeredSources());
    const take = () => {
      input.value = input.value.slice(0, at) + input.value.slice(at + 1 + query.length);
      hideMenu();
      input.focus();
    };
    const otherItems: MenuItem[] = others.map((o) => ({
      id: o.key, label: `${o.label} · ${SOURCE_KIND_LABELS[o.kind]}`, mark: "@",
      pick: () => {
        take();
        void addSource(o);
      },
    }));
    if (!recentId) return otherItems.length > 0 ? showMenu(otherItems) : hideMenu();
    const mine = ++mentionSeq;
    try {
      const source = await mentionFiles(recentId, query === "");
      if (mine !== mentionSeq) return;
      const items = mentionItems(query, source.files, source.texts);
      if (items.length === 0 && otherItems.length === 0 && query !== "") return showMenu([{ id: "", label: `没有名为“${query}”的笔记、文件或随手记`, mark: "@", pick: hideMenu }]);
      showMenu([...items.map((d) => ({
        id: d.stableId, label: `${d.label} · ${MENTION_KIND_LABELS[d.kind]}`, mark: "@",
        pick: () => {
          input.value = input.value.slice(0, at) + input.value.slice(at + 1 + query.length);
          hideMenu();
          input.focus();
          void publish({ surface: "knowledge", rootRef: recentId, objectRef: d.stableId, parentRef: null, kind: "document", paneRef: "knowledge-editor", title: d.label, text: "", complete: true, origin: "explicit" })
            .then((candidate) => {
              if (!chips.some((c) => c.candidate.candidateId === candidate.candidateId)) chips.push({ candidate, label: d.label, automatic: false, vault: recentId });
              drawChips();
            })
            .catch((error: unknown) => say(errorSentence(error), "error"));
        },
      })), ...otherItems]);
    } catch {
      if (otherItems.length > 0) showMenu(otherItems);
      else hideMenu();
    }
  }

  input.addEventListener("input", () => {
    const v = input.value;
    const before = v.slice(0, input.selectionStart ?? v.length);
    const at = /@([^\s@]*)$/.exec(before);
    if (v.startsWith("/") && !v.includes("\n")) {
      // The menu shows what it has; the commands are read again on the next "/".
      if (quick.length === 0) void loadQuickCommands().then((list) => { quick = list; showMenu(quickItems(input.value.slice(1))); }).catch(() => {});
      showMenu(quickItems(v.slice(1)));
    } else if (at) {
      void mention(at[1]!, at.index);
    } else hideMenu();
  });
  input.addEventListener("keydown", (e) => {
    if (!quickMenu.hidden && menu.length > 0) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        quickIndex = (quickIndex + (e.key === "ArrowDown" ? 1 : menu.length - 1)) % menu.length;
        showMenu(menu);
        return;
      }
      if (e.key === "Enter" && menu[quickIndex]) {
        e.preventDefault();
        menu[quickIndex]!.pick();
        return;
      }
      if (e.key === "Escape") {
        hideMenu();
        return;
      }
    }
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void sendMessage();
    }
  });

  showMode();
  // A selection turn asked for as the view is mounted (the reader's) waits for the list.
  const modelsReady = loadModels();
  // The list is read again when the menu first opens (see the input handler).
  void loadQuickCommands().then((list) => { quick = list; }).catch(() => {});
  draw();
  drawGrants();
  void drawRecent();

  return {
    element,
    open,
    conversation: () => conversationId,
    refreshModels: () => loadModels(),
    tell: (text) => say(text),
    selectionTurn,
    addSources: async (sources) => {
      for (const source of sources) await addSource(source);
    },
    noteChanged: () => {
      editView?.noteChanged();
      createView?.noteChanged();
      const doc = panel?.document();
      if (doc) lastVault = doc.recentId;
      const vault = panel?.vault?.() ?? doc?.recentId ?? null;
      const kept = chipsOfVault(chips, vault);
      if (kept.length !== chips.length) {
        chips = kept;
        drawChips();
      }
      if (!doc) {
        chips = chips.filter((c) => !c.automatic);
        drawChips();
        return;
      }
      if (removedNote === doc.stableId) return;
      if (chips.some((c) => c.automatic && c.candidate.objectRef === doc.stableId)) return;
      void addNote(false);
    },
  };
}
