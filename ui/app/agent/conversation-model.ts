// One conversation as the page shows it, folded from the agent host's
// events: the snapshot sets the messages, live text deltas grow the answer
// being written (each revision once, in order), durable events record the
// run's state, its tool steps, the confirmations it waits for and the
// questions it asks the person.

export type RunState = "running" | "awaiting_approval" | "completed" | "failed" | "cancelled" | "cancelling";

export interface ToolStep {
  toolCallId: string;
  toolName: string;
  status: "succeeded" | "failed";
  code: string | null;
  // The tool's output as the host's event gives it (cut to the event's size).
  outputText?: string;
  // The folder the call named, when it named one.
  path?: string;
}

export interface PendingEffect {
  effectId: string;
  toolCallId: string;
  toolName: string;
  input: Record<string, unknown>;
}

export interface InquiryOption {
  optionId: string;
  label: string;
}

// A question the agent asked the person (its "ask_person" step): open while
// the run waits for the answer, then answered or cancelled. A question read
// back from the history has no request to answer any more.
export interface Inquiry {
  toolCallId: string;
  requestId: string;
  sourceDigest: string;
  question: string;
  options: InquiryOption[];
  status: "open" | "answered" | "cancelled";
  answer?: { optionId?: string; text?: string };
}

export type Rating = "up" | "down" | null;

export interface Message {
  messageId: string;
  role: "user" | "assistant";
  text: string;
  runId: string | null;
  // The person's rating of an answer, as stored with it.
  rating?: Rating;
}

// The last compaction of the conversation as its events told it.
export interface CompactionView {
  state: "completed" | "failed";
  code: string | null;
  throughSeq: string | null;
}

export interface RunView {
  runId: string;
  state: RunState;
  code: string | null;
  // The answer so far, while it streams.
  text: string;
  revision: number;
  // The id the answer is stored under, from its frames.
  messageId: string | null;
  // Part of the stream came before this view followed it (a page loaded
  // again mid-answer): the finished answer is read back from the history.
  missedStart: boolean;
  tools: ToolStep[];
  effects: PendingEffect[];
  inquiries: Inquiry[];
  // The folders the calls under way named, by their call.
  paths: Map<string, string>;
}

export interface ConversationState {
  messages: Message[];
  runs: Map<string, RunView>;
  order: string[];
  compaction: CompactionView | null;
}

export function emptyConversation(): ConversationState {
  return { messages: [], runs: new Map(), order: [], compaction: null };
}

function runOf(state: ConversationState, runId: string): RunView {
  let run = state.runs.get(runId);
  if (!run) {
    run = { runId, state: "running", code: null, text: "", revision: 0, messageId: null, missedStart: false, tools: [], effects: [], inquiries: [], paths: new Map() };
    state.runs.set(runId, run);
    state.order.push(runId);
  }
  return run;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function toolStep(payload: Record<string, unknown>): ToolStep {
  return { toolCallId: text(payload.toolCallId), toolName: text(payload.toolName), status: payload.status === "failed" ? "failed" : "succeeded", code: typeof payload.code === "string" ? payload.code : null,
    ...(typeof payload.outputText === "string" ? { outputText: payload.outputText } : {}),
    ...(typeof (payload.input as { path?: unknown } | undefined)?.path === "string" ? { path: (payload.input as { path: string }).path } : {}) };
}

const ASK_PERSON = "ask_person";

function optionsOf(value: unknown): InquiryOption[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((o) => {
    const r = (o ?? {}) as Record<string, unknown>;
    return typeof r.optionId === "string" ? [{ optionId: r.optionId, label: text(r.label) || r.optionId }] : [];
  });
}

// The tool's output: the person's answer, or nothing when the question was cancelled.
function answerOf(outputText: unknown): { status: "answered" | "cancelled"; answer?: Inquiry["answer"] } {
  let output: Record<string, unknown> = {};
  try {
    output = (JSON.parse(text(outputText)) ?? {}) as Record<string, unknown>;
  } catch {
    // Cut to the event's size: shown as answered, without the words.
    return { status: "answered" };
  }
  if (output.action !== "answer") return { status: "cancelled" };
  return { status: "answered", answer: { ...(typeof output.optionId === "string" ? { optionId: output.optionId } : {}), ...(typeof output.text === "string" ? { text: output.text } : {}) } };
}

// A stored "ask_person" step as the question it asked and the answer it got.
function storedInquiry(step: Record<string, unknown>): Inquiry | null {
  if (step.toolName !== ASK_PERSON || step.status === "failed") return null;
  const input = (step.input ?? {}) as Record<string, unknown>;
  if (typeof input.question !== "string") return null;
  return { toolCallId: text(step.toolCallId), requestId: "", sourceDigest: "", question: input.question, options: optionsOf(input.options), ...answerOf(step.outputText) };
}

// The words of an answer as the person gave them: the option's label or the text.
export function answerWords(inquiry: Inquiry): string {
  const option = inquiry.options.find((o) => o.optionId === inquiry.answer?.optionId);
  return [option?.label, inquiry.answer?.text].filter((s) => s).join("：");
}

const TERMINAL = new Set(["completed", "failed", "cancelled"]);

export function isActive(run: RunView): boolean {
  return !TERMINAL.has(run.state);
}

// The run still going, if any.
export function activeRun(state: ConversationState): RunView | null {
  for (let i = state.order.length - 1; i >= 0; i--) {
    const run = state.runs.get(state.order[i]!);
    if (run && isActive(run)) return run;
  }
  return null;
}

// Folds one event in; true when anything changed.
export function apply(state: ConversationState, event: Record<string, unknown>): boolean {
  if (event.kind === "snapshot") {
    const snap = (event.snapshot ?? {}) as { messages?: unknown[]; runStates?: Record<string, string> };
    state.messages = [];
    // Runs known only from the history: the host no longer runs them.
    const stored = new Set<string>();
    for (const m of snap.messages ?? []) {
      const r = m as Record<string, unknown>;
      const runId = typeof r.runId === "string" ? r.runId : null;
      // A stored tool step belongs to its run's steps, not to the messages.
      if (r.role === "tool") {
        const step = (r.tool ?? {}) as Record<string, unknown>;
        if (!runId || typeof step.toolCallId !== "string") continue;
        if (!state.runs.has(runId)) stored.add(runId);
        const run = runOf(state, runId);
        const asked = storedInquiry(step);
        if (asked) {
          const seen = run.inquiries.find((q) => q.toolCallId === asked.toolCallId);
          if (!seen) run.inquiries.push(asked);
          else if (seen.status === "open") Object.assign(seen, { status: asked.status, answer: asked.answer });
        } else if (!run.tools.some((t) => t.toolCallId === step.toolCallId)) run.tools.push(toolStep(step));
        continue;
      }
      state.messages.push({ messageId: text(r.messageId), role: r.role === "user" ? "user" : "assistant", text: text(r.text), runId,
        rating: r.rating === "up" || r.rating === "down" ? r.rating : null });
    }
    const runStates = snap.runStates ?? {};
    for (const runId of stored) if (!(runId in runStates)) state.runs.get(runId)!.state = "completed";
    for (const [runId, runState] of Object.entries(runStates)) runOf(state, runId).state = runState as RunState;
    return true;
  }
  if (event.kind === "live") {
    const frame = (event.frame ?? {}) as Record<string, unknown>;
    if (frame.kind !== "text.delta") return false;
    const run = runOf(state, text(frame.runId));
    const revision = Number(frame.revision);
    // A revision seen before (a replay) or out of order is not added twice.
    if (!Number.isFinite(revision) || revision <= run.revision) return false;
    if (run.revision === 0 && revision > 1) run.missedStart = true;
    run.revision = revision;
    if (typeof frame.messageId === "string") run.messageId = frame.messageId;
    run.text += text((frame.payload as Record<string, unknown> | undefined)?.text);
    return true;
  }
  if (event.kind === "durable") {
    const inner = (event.event ?? {}) as Record<string, unknown>;
    const payload = (inner.payload ?? {}) as Record<string, unknown>;
    // A compaction is told under an id of its own, which names no run.
    if (inner.kind === "context.compacted" || inner.kind === "context.compaction.failed") {
      state.compaction = inner.kind === "context.compacted"
        ? { state: "completed", code: null, throughSeq: typeof payload.throughSeq === "string" ? payload.throughSeq : null }
        : { state: "failed", code: typeof payload.code === "string" ? payload.code : null, throughSeq: null };
      return true;
    }
    const run = runOf(state, text(inner.runId));
    switch (inner.kind) {
      case "run.started":
        run.state = "running";
        return true;
      case "tool.started": {
        const input = (payload.input ?? {}) as Record<string, unknown>;
        if (typeof input.path === "string") run.paths.set(text(payload.toolCallId), input.path);
        return false;
      }
      case "tool.completed": {
        const asked = payload.toolName === ASK_PERSON && payload.status !== "failed" ? run.inquiries.find((q) => q.toolCallId === payload.toolCallId) : undefined;
        if (asked) {
          Object.assign(asked, answerOf(payload.outputText));
          return true;
        }
        const step = toolStep(payload);
        // Already there from the history of a snapshot just before.
        if (run.tools.some((t) => t.toolCallId === step.toolCallId)) return false;
        const path = run.paths.get(step.toolCallId);
        if (path !== undefined) step.path = path;
        run.paths.delete(step.toolCallId);
        run.tools.push(step);
        return true;
      }
      case "effect.requested":
        // Told again to a view that subscribed while it waits.
        if (run.effects.some((e) => e.effectId === payload.effectId)) return false;
        run.state = "awaiting_approval";
        run.effects.push({ effectId: text(payload.effectId), toolCallId: text(payload.toolCallId), toolName: text(payload.toolName), input: (payload.input ?? {}) as Record<string, unknown> });
        return true;
      case "effect.resolved":
        run.effects = run.effects.filter((e) => e.effectId !== payload.effectId);
        if (run.state === "awaiting_approval" && run.effects.length === 0 && !run.inquiries.some((q) => q.status === "open")) run.state = "running";
        return true;
      case "inquiry.requested":
        // Told again, or already answered in the history of a snapshot just before.
        if (run.inquiries.some((q) => q.requestId === payload.requestId || q.toolCallId === payload.toolCallId)) return false;
        run.state = "awaiting_approval";
        run.inquiries.push({ toolCallId: text(payload.toolCallId), requestId: text(payload.requestId), sourceDigest: text(payload.sourceDigest), question: text(payload.question), options: optionsOf(payload.options), status: "open" });
        return true;
      case "inquiry.resolved": {
        const asked = run.inquiries.find((q) => q.requestId === payload.requestId);
        if (asked && asked.status === "open") asked.status = payload.action === "answer" ? "answered" : "cancelled";
        if (run.state === "awaiting_approval" && run.effects.length === 0 && !run.inquiries.some((q) => q.status === "open")) run.state = "running";
        return true;
      }
      case "run.completed":
      case "run.failed": {
        const code = typeof payload.code === "string" ? payload.code : null;
        run.state = inner.kind === "run.completed" ? "completed" : payload.state === "cancelled" ? "cancelled" : "failed";
        run.code = code;
        run.effects = [];
        if (inner.kind === "run.completed" && run.text && !run.missedStart && !state.messages.some((m) => m.runId === run.runId && m.role === "assistant")) {
          state.messages.push({ messageId: run.messageId ?? `${run.runId}:answer`, role: "assistant", text: run.text, runId: run.runId, rating: null });
        }
        return true;
      }
      default:
        return false;
    }
  }
  return false;
}

// A finished run whose answer this view saw only the end of, and has not
// read back yet.
export function answerToReadBack(state: ConversationState): RunView | null {
  for (const run of state.runs.values()) {
    if (run.state === "completed" && run.missedStart && !state.messages.some((m) => m.runId === run.runId && m.role === "assistant")) return run;
  }
  return null;
}

// The stored answer of `run` from a page of history, in place of the end
// the view saw; true when it was there.
export function takeStoredAnswer(state: ConversationState, run: RunView, history: unknown[]): boolean {
  const stored = history.map((m) => (m ?? {}) as Record<string, unknown>).find((m) => m.runId === run.runId && m.role === "assistant");
  if (!stored || state.messages.some((m) => m.runId === run.runId && m.role === "assistant")) return false;
  state.messages.push({ messageId: text(stored.messageId), role: "assistant", text: text(stored.text), runId: run.runId,
    rating: stored.rating === "up" || stored.rating === "down" ? stored.rating : null });
  run.missedStart = false;
  return true;
}

// The turn "重试" sends again: the last request, once its run has ended
// (answered, failed or stopped) and nothing else runs.
export function retryableTurn(state: ConversationState): { runId: string; text: string } | null {
  if (activeRun(state)) return null;
  for (let i = state.messages.length - 1; i >= 0; i--) {
    const m = state.messages[i]!;
    if (m.role !== "user") continue;
    const run = m.runId ? state.runs.get(m.runId) : undefined;
    return run && !isActive(run) && m.text.trim() ? { runId: run.runId, text: m.text } : null;
  }
  return null;
}

// Whether the person can still answer: the question is open and its run waits.
export function answerable(run: RunView, inquiry: Inquiry): boolean {
  return inquiry.status === "open" && inquiry.requestId !== "" && isActive(run) && run.state !== "cancelling";
}

// What a confirmation card says the agent wants to do.
export function effectSummary(effect: PendingEffect): string {
  if (effect.toolName === "directory_list") {
    const path = typeof effect.input.path === "string" ? effect.input.path : "";
    return `列出文件夹“${path}”中的文件`;
  }
  return `使用工具“${effect.toolName}”`;
}

// Tool names as a person reads them.
export function toolLabel(name: string): string {
  switch (name) {
    case "context_read":
      return "读取上下文";
    case "context_enumerate":
      return "浏览上下文中的文件";
    case "context_read_object":
      return "读取上下文中的文件";
    case "directory_list":
      return "列出文件夹";
    case "craft_page":
      return "制作作品";
    case "web_search":
      return "搜索网页";
    case "site_publish":
      return "发布到网站";
    case "site_status":
      return "查看网站状态";
    default:
      // A tool of one of the person's MCP servers: "mcp_", the server's key, the tool's name.
      return /^mcp_[0-9a-f]{8}_/.test(name) ? `MCP 工具：${name.slice(13)}` : name;
  }
}

// The registered vault a folder lies in, by the place the vault list shows
// for it (relative to the home folder, or absolute): the innermost one.
// It only chooses which vault to offer; the grant is the vault's own root.
export function vaultOfPath<T extends { displayLocation: string; availability: string }>(path: string, vaults: readonly T[]): T | null {
  const inside = path.replace(/\/+$/, "") + "/";
  let best: T | null = null;
  for (const v of vaults) {
    const place = v.displayLocation.replace(/^\/+|\/+$/g, "");
    if (!place || v.availability !== "ok") continue;
    if (!inside.includes(`/${place}/`)) continue;
    if (!best || place.length > best.displayLocation.replace(/^\/+|\/+$/g, "").length) best = v;
  }
  return best;
}

// Context taken in another vault leaves once that vault is no longer open.
export function chipsOfVault<T extends { vault?: string | null }>(chips: readonly T[], vault: string | null): T[] {
  return chips.filter((c) => !c.vault || c.vault === vault);
}

// Whether an answer can be rated: it is stored under the id it shows.
export function ratable(message: Message): boolean {
  return message.role === "assistant" && message.messageId !== "" && !message.messageId.endsWith(":answer");
}
