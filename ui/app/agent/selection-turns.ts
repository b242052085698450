// Translating or explaining a selection (the editor's or the reader's):
// the agent host answers it in a conversation of its own beside the one it
// came from, and the answer streams into a card under the selection's
// conversation, closed when the person is done with it. The side
// conversation stays in the 智能体 workspace's list, named after its kind.
import { h } from "../dom";
import { errorSentence, sentenceForCode } from "../errors";
import { agentRpc, commandId, subscribe } from "./agent-api";
import { apply, emptyConversation, type ConversationState } from "./conversation-model";

export type SelectionTurnKind = "translate" | "explain";

// What the selection is and where it came from.
export interface SelectionSource {
  text: string;
  // The document it lies in and the version it was read from (short texts).
  sourceRef: string;
  sourceVersion: string;
  // Where it came from, as the card names it.
  label: string;
}

export interface SelectionModel {
  profileId: string;
  revision: string;
  serviceRevision?: string;
}

export const SELECTION_TURN_LABELS: Record<SelectionTurnKind, string> = { translate: "翻译", explain: "解释" };

// The most of a selection sent: the agent host takes 100,000 characters.
export const SELECTION_LIMIT = 100_000;

const SHORT_TEXT_BYTES = 256;

// A short text of the protocol: at most 256 bytes, never empty, never a halved character.
export function shortText(text: string, fallback: string): string {
  let out = "";
  let bytes = 0;
  for (const ch of text) {
    const size = new TextEncoder().encode(ch).length;
    if (bytes + size > SHORT_TEXT_BYTES) break;
    out += ch;
    bytes += size;
  }
  return out || fallback;
}

// Chinese text is translated into English, any other into Chinese; an
// explanation is always given in Chinese.
export function targetLanguage(kind: SelectionTurnKind, text: string): string {
  if (kind === "explain") return "简体中文";
  // A Han character weighs as much as a word of other letters.
  const han = (text.match(/\p{Script=Han}/gu) ?? []).length;
  const words = (text.replace(/\p{Script=Han}/gu, " ").match(/\p{L}+/gu) ?? []).length;
  return han > 0 && han >= words ? "English" : "简体中文";
}

export function selectionSnapshot(source: SelectionSource): Record<string, unknown> {
  return { kind: "selectionReference", text: source.text, sourceRef: shortText(source.sourceRef, "selection"), sourceVersion: shortText(source.sourceVersion, "unsaved") };
}

// Why a selection cannot be sent, or null.
export function selectionRefusal(text: string): string | null {
  if (!text.trim()) return "没有选中的文字。请先选中一段文字。";
  if (text.length > SELECTION_LIMIT) return `选中的文字超过 ${SELECTION_LIMIT.toLocaleString("en-US")} 个字符。请选短一些再试。`;
  return null;
}

export interface SelectionTurnCard {
  element: HTMLElement;
  close(): void;
}

// Starts the turn and shows its answer in a card put into `container`.
export async function startSelectionTurn(container: HTMLElement, kind: SelectionTurnKind, source: SelectionSource, parentConversationId: string, model: SelectionModel): Promise<SelectionTurnCard> {
  const started = await agentRpc<{ conversationId: string; runId: string }>(kind, {
    commandId: commandId(), parentConversationId, selectionSnapshot: selectionSnapshot(source), modelProfileId: model.profileId, expectedRevision: model.revision,
    ...(model.serviceRevision ? { expectedServiceRevision: model.serviceRevision } : {}), language: targetLanguage(kind, source.text),
  });
  return showSelectionTurn(container, kind, source, started);
}

function showSelectionTurn(container: HTMLElement, kind: SelectionTurnKind, source: SelectionSource, started: { conversationId: string; runId: string }): SelectionTurnCard {
  const answer = h("div", { class: "agent-selection-answer", "aria-live": "polite" });
  const note = h("p", { class: "muted agent-selection-state" }, "正在生成…");
  let release: (() => void) | null = null;
  let closed = false;
  const close = () => {
    closed = true;
    release?.();
    element.remove();
  };
  const element = h("section", { class: "agent-selection-turn", "data-kind": kind, "data-conversation": started.conversationId, "aria-label": `${SELECTION_TURN_LABELS[kind]}选区` },
    h("header", { class: "agent-selection-head" },
      h("strong", {}, `${SELECTION_TURN_LABELS[kind]} · ${source.label}`),
      h("button", { class: "btn btn-ghost agent-selection-close", title: "关闭", "aria-label": "关闭", onclick: close }, "×")),
    h("blockquote", { class: "agent-selection-quote" }, source.text.length > 200 ? `${source.text.slice(0, 200)}…` : source.text),
    answer, note);
  container.prepend(element);
  const state: ConversationState = emptyConversation();
  const draw = () => {
    const run = state.runs.get(started.runId);
    const stored = state.messages.find((m) => m.runId === started.runId && m.role === "assistant");
    answer.textContent = stored?.text ?? run?.text ?? "";
    if (!run) return;
    element.dataset.state = run.state;
    note.hidden = run.state === "completed";
    if (run.state === "failed") note.textContent = (run.code ? sentenceForCode(run.code) : null) ?? "没有完成。请再试一次。";
    else if (run.state === "cancelled") note.textContent = "已停止。";
  };
  void subscribe(started.conversationId, (event) => {
    if (apply(state, event as Record<string, unknown>)) draw();
  }).then((stop) => {
    if (closed) stop();
    else release = stop;
  }).catch((error: unknown) => {
    note.textContent = errorSentence(error);
  });
  return { element, close };
}
