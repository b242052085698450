import { activeRun, answerable, answerToReadBack, answerWords, apply, chipsOfVault, effectSummary, emptyConversation, retryableTurn, takeStoredAnswer, ratable, toolLabel, vaultOfPath } from "./conversation-model";

const live = (runId: string, revision: number, text: string) => ({ subscriptionId: "s", kind: "live", frame: { runId, revision: String(revision), kind: "text.delta", payload: { text } } });
const durable = (runId: string, kind: string, payload: Record<string, unknown> = {}) => ({ subscriptionId: "s", kind: "durable", event: { runId, kind, payload } });

describe("a conversation folded from host events", () => {
  it("streams an answer once per revision and keeps it when the run completes", () => {
    const state = emptyConversation();
    apply(state, { kind: "snapshot", snapshot: { messages: [{ messageId: "m1", role: "user", text: "你好", runId: "r1" }], runStates: {} } });
    apply(state, durable("r1", "run.started"));
    expect(apply(state, live("r1", 1, "Hel"))).toBe(true);
    expect(apply(state, live("r1", 2, "lo"))).toBe(true);
    // A replayed and an out-of-order revision change nothing.
    expect(apply(state, live("r1", 2, "lo"))).toBe(false);
    expect(apply(state, live("r1", 1, "Hel"))).toBe(false);
    expect(state.runs.get("r1")!.text).toBe("Hello");
    expect(activeRun(state)?.runId).toBe("r1");
    apply(state, durable("r1", "run.completed", { state: "completed" }));
    expect(activeRun(state)).toBeNull();
    expect(state.messages.map((m) => [m.role, m.text])).toEqual([["user", "你好"], ["assistant", "Hello"]]);
  });

  it("reads back an answer it began to follow mid-stream, in place of the end it saw", () => {
    const state = emptyConversation();
    apply(state, { kind: "snapshot", snapshot: { messages: [{ messageId: "u", role: "user", text: "讲讲潮汐", runId: "r6" }], runStates: { r6: "running" } } });
    apply(state, live("r6", 3, "的尾巴。"));
    expect(answerToReadBack(state)).toBeNull();
    apply(state, durable("r6", "run.completed", { state: "completed" }));
    const run = answerToReadBack(state)!;
    expect(run.runId).toBe("r6");
    // Not taken for the answer.
    expect(state.messages.map((m) => m.text)).toEqual(["讲讲潮汐"]);
    expect(takeStoredAnswer(state, run, [{ messageId: "u", role: "user", text: "讲讲潮汐", runId: "r6" }])).toBe(false);
    expect(takeStoredAnswer(state, run, [{ messageId: "u", role: "user", text: "讲讲潮汐", runId: "r6" }, { messageId: "a", role: "assistant", text: "潮汐的开头和潮汐的尾巴。", runId: "r6" }])).toBe(true);
    expect(state.messages.map((m) => m.text)).toEqual(["讲讲潮汐", "潮汐的开头和潮汐的尾巴。"]);
    expect(answerToReadBack(state)).toBeNull();
  });

  it("shows the answer so far at once from the frames told after a snapshot, and keeps it whole once done", () => {
    const state = emptyConversation();
    apply(state, { kind: "snapshot", snapshot: { messages: [{ messageId: "u", role: "user", text: "讲讲潮汐", runId: "r8" }], runStates: { r8: "running" } } });
    // The run's frames so far, with the revisions they were first told with.
    expect(apply(state, live("r8", 1, "潮汐的开头"))).toBe(true);
    expect(apply(state, live("r8", 2, "和"))).toBe(true);
    const run = state.runs.get("r8")!;
    expect(run.text).toBe("潮汐的开头和");
    expect(run.missedStart).toBe(false);
    // Then the rest as it streams.
    apply(state, live("r8", 3, "潮汐的尾巴。"));
    apply(state, durable("r8", "run.completed", { state: "completed" }));
    expect(state.messages.map((m) => [m.role, m.text])).toEqual([["user", "讲讲潮汐"], ["assistant", "潮汐的开头和潮汐的尾巴。"]]);
    expect(answerToReadBack(state)).toBeNull();
  });

  it("takes a step or a question told after a snapshot whose history holds it once", () => {
    const state = emptyConversation();
    const asked = { toolCallId: "t2", toolName: "ask_person", status: "succeeded", code: null, input: { question: "哪个码头？" }, outputText: JSON.stringify({ action: "answer", text: "北边" }) };
    apply(state, { kind: "snapshot", snapshot: { messages: [
      { messageId: "u", role: "user", text: "q", runId: "r9" },
      { messageId: "s1", role: "tool", text: "directory_list", runId: "r9", tool: { toolCallId: "t1", toolName: "directory_list", status: "succeeded", code: null, outputText: "{}" } },
      { messageId: "s2", role: "tool", text: "ask_person", runId: "r9", tool: asked },
    ], runStates: { r9: "running" } } });
    expect(apply(state, durable("r9", "tool.completed", { toolCallId: "t1", toolName: "directory_list", status: "succeeded", code: null, outputText: "{}" }))).toBe(false);
    expect(apply(state, durable("r9", "inquiry.requested", { requestId: "q1", toolCallId: "t2", sourceDigest: "d", question: "哪个码头？", options: [] }))).toBe(false);
    const run = state.runs.get("r9")!;
    expect(run.tools.map((t) => t.toolCallId)).toEqual(["t1"]);
    expect(run.inquiries.map((q) => [q.toolCallId, q.status])).toEqual([["t2", "answered"]]);
    expect(run.state).toBe("running");
  });

  it("waits on a confirmation and lists tool steps with their refusals", () => {
    const state = emptyConversation();
    apply(state, durable("r2", "run.started"));
    apply(state, durable("r2", "effect.requested", { effectId: "e1", toolCallId: "t1", toolName: "directory_list", input: { path: "/home/a" } }));
    const run = state.runs.get("r2")!;
    expect(run.state).toBe("awaiting_approval");
    expect(effectSummary(run.effects[0]!)).toContain("/home/a");
    // Told again (a view that subscribed while it waits): one card.
    expect(apply(state, durable("r2", "effect.requested", { effectId: "e1", toolCallId: "t1", toolName: "directory_list", input: { path: "/home/a" } }))).toBe(false);
    expect(run.effects).toHaveLength(1);
    apply(state, durable("r2", "effect.resolved", { effectId: "e1", approved: false }));
    expect(run.state).toBe("running");
    expect(run.effects).toEqual([]);
    apply(state, durable("r2", "tool.completed", { toolCallId: "t1", toolName: "directory_list", status: "failed", code: "effect_denied" }));
    apply(state, durable("r2", "run.failed", { state: "cancelled", code: "cancelled" }));
    expect(run.tools).toEqual([{ toolCallId: "t1", toolName: "directory_list", status: "failed", code: "effect_denied" }]);
    expect(run.state).toBe("cancelled");
    // Nothing streamed, so no answer is invented.
    expect(state.messages).toEqual([]);
  });

  it("takes the history of a snapshot after the answer was already written", () => {
    const state = emptyConversation();
    apply(state, live("r3", 1, "部分"));
    apply(state, durable("r3", "run.completed", { state: "completed" }));
    apply(state, { kind: "snapshot", snapshot: { messages: [{ messageId: "u", role: "user", text: "q", runId: "r3" }, { messageId: "a", role: "assistant", text: "部分", runId: "r3" }] } });
    expect(state.messages).toHaveLength(2);
    expect(apply(state, { kind: "unknown" })).toBe(false);
  });

  it("puts a snapshot's stored tool steps under their runs, once, and out of the messages", () => {
    const state = emptyConversation();
    apply(state, durable("r4", "tool.completed", { toolCallId: "t1", toolName: "directory_list", status: "succeeded", code: null, outputText: "{}" }));
    const snapshot = { kind: "snapshot", snapshot: { messages: [
      { messageId: "u", role: "user", text: "q", runId: "r4" },
      { messageId: "s1", role: "tool", text: "directory_list", runId: "r4", tool: { toolCallId: "t1", toolName: "directory_list", status: "succeeded", code: null, outputText: "{}" } },
      { messageId: "s2", role: "tool", text: "file_write", runId: "r4", tool: { toolCallId: "t2", toolName: "file_write", status: "failed", code: "read_only_grant" } },
      { messageId: "s3", role: "tool", text: "", runId: "r4", tool: null },
      { messageId: "a", role: "assistant", text: "done", runId: "r4" },
    ] } };
    apply(state, snapshot);
    apply(state, snapshot);
    expect(state.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(state.runs.get("r4")!.tools).toEqual([
      { toolCallId: "t1", toolName: "directory_list", status: "succeeded", code: null, outputText: "{}" },
      { toolCallId: "t2", toolName: "file_write", status: "failed", code: "read_only_grant" },
    ]);
  });
});

describe("a question the agent asks the person", () => {
  const asked = (runId: string) => durable(runId, "inquiry.requested", {
    requestId: "q1", toolCallId: "t1", sourceDigest: "d1", question: "用哪种格式？", options: [{ optionId: "pdf", label: "PDF" }, { optionId: "md", label: "Markdown" }],
  });

  it("waits for the answer, then keeps the answer the tool returned in place of a tool step", () => {
    const state = emptyConversation();
    apply(state, durable("r1", "run.started"));
    expect(apply(state, asked("r1"))).toBe(true);
    expect(apply(state, asked("r1"))).toBe(false);
    const run = state.runs.get("r1")!;
    expect(run.state).toBe("awaiting_approval");
    expect(answerable(run, run.inquiries[0]!)).toBe(true);
    apply(state, durable("r1", "inquiry.resolved", { requestId: "q1", toolCallId: "t1", action: "answer" }));
    expect(run.state).toBe("running");
    apply(state, durable("r1", "tool.completed", { toolCallId: "t1", toolName: "ask_person", status: "succeeded", code: null, outputText: JSON.stringify({ action: "answer", optionId: "md", text: "带目录" }) }));
    expect(run.tools).toEqual([]);
    expect(answerable(run, run.inquiries[0]!)).toBe(false);
    expect(answerWords(run.inquiries[0]!)).toBe("Markdown：带目录");
  });

  it.each([
    ["cancelled while it waited", [durable("r2", "inquiry.resolved", { requestId: "q1", action: "cancel" }), durable("r2", "run.failed", { state: "cancelled", code: "cancelled" })], "cancelled"],
    ["ended without an answer", [durable("r2", "run.failed", { state: "failed", code: "model_unavailable" })], "open"],
  ])("is no longer answerable once its run is %s", (_name, events, status) => {
    const state = emptyConversation();
    apply(state, asked("r2"));
    for (const e of events) apply(state, e);
    const run = state.runs.get("r2")!;
    expect(run.inquiries[0]!.status).toBe(status);
    expect(answerable(run, run.inquiries[0]!)).toBe(false);
  });

  it("is answerable again on a page loaded while it waits: its run's state from the snapshot, then the question told again", () => {
    const state = emptyConversation();
    apply(state, { kind: "snapshot", snapshot: { messages: [{ messageId: "u", role: "user", text: "写报告", runId: "r5" }], runStates: { r5: "awaiting_approval" } } });
    expect(activeRun(state)?.runId).toBe("r5");
    expect(apply(state, asked("r5"))).toBe(true);
    const run = state.runs.get("r5")!;
    expect(run.inquiries.map((q) => [q.question, q.requestId, q.sourceDigest, q.options.length])).toEqual([["用哪种格式？", "q1", "d1", 2]]);
    expect(answerable(run, run.inquiries[0]!)).toBe(true);
    expect(state.messages.map((m) => m.text)).toEqual(["写报告"]);
    // Told again after the page answered it: the answer stays.
    apply(state, durable("r5", "inquiry.resolved", { requestId: "q1", action: "answer" }));
    expect(apply(state, asked("r5"))).toBe(false);
    expect(run.inquiries).toHaveLength(1);
    expect(answerable(run, run.inquiries[0]!)).toBe(false);
  });

  it("is read back from the history with its answer, its run ended", () => {
    const state = emptyConversation();
    const step = (toolCallId: string, outputText: string) => ({ messageId: toolCallId, role: "tool", text: "ask_person", runId: "r3",
      tool: { toolCallId, toolName: "ask_person", status: "succeeded", code: null, outputText, input: { question: "叫什么名字？" } } });
    apply(state, { kind: "snapshot", snapshot: { messages: [
      { messageId: "u", role: "user", text: "起个名", runId: "r3" },
      step("t1", JSON.stringify({ action: "answer", text: "潮汐" })),
      step("t2", JSON.stringify({ action: "cancel", cancelled: true })),
      { messageId: "a", role: "assistant", text: "好的", runId: "r3" },
    ], runStates: {} } });
    const run = state.runs.get("r3")!;
    expect(run.state).toBe("completed");
    expect(run.tools).toEqual([]);
    expect(run.inquiries.map((q) => [q.question, q.status, answerWords(q)])).toEqual([["叫什么名字？", "answered", "潮汐"], ["叫什么名字？", "cancelled", ""]]);
    expect(answerable(run, run.inquiries[0]!)).toBe(false);
  });
});

describe("tool names as a person reads them", () => {
  it("names the host's tools and a server's tool by its own name", () => {
    expect(toolLabel("web_search")).toBe("搜索网页");
    expect(toolLabel("mcp_0a1b2c3d_read_file")).toBe("MCP 工具：read_file");
    expect(toolLabel("mcp_notakey_read")).toBe("mcp_notakey_read");
  });
});

describe("context across vaults", () => {
  it("drops what came from a vault that is no longer open and keeps the rest", () => {
    const chips = [{ id: "a", vault: "v1" }, { id: "b", vault: "v2" }, { id: "file", vault: null }, { id: "old" }];
    expect(chipsOfVault(chips, "v2").map((c) => c.id)).toEqual(["b", "file", "old"]);
    expect(chipsOfVault(chips, null).map((c) => c.id)).toEqual(["file", "old"]);
  });

  it.each([
    ["failed", { state: "failed", code: "model_unavailable" }, "run.failed"],
    ["cancelled", { state: "cancelled" }, "run.failed"],
    ["completed", { state: "completed" }, "run.completed"],
  ])("offers the last request again once its run has %s", (_name, payload, kind) => {
    const state = emptyConversation();
    apply(state, { kind: "snapshot", snapshot: { messages: [
      { messageId: "m1", role: "user", text: "第一问", runId: "r1" },
      { messageId: "m2", role: "assistant", text: "答", runId: "r1" },
      { messageId: "m3", role: "user", text: "第二问", runId: "r2" },
    ], runStates: { r1: "completed" } } });
    apply(state, durable("r2", "run.started"));
    // Not while it runs.
    expect(retryableTurn(state)).toBeNull();
    apply(state, durable("r2", kind, payload));
    expect(retryableTurn(state)).toEqual({ runId: "r2", text: "第二问" });
  });
  it("offers nothing before the first request or for a request the host never ran", () => {
    const state = emptyConversation();
    expect(retryableTurn(state)).toBeNull();
    apply(state, { kind: "snapshot", snapshot: { messages: [{ messageId: "m1", role: "user", text: "问", runId: null }], runStates: {} } });
    expect(retryableTurn(state)).toBeNull();
  });
});

describe("the folder a refused call named", () => {
  it("goes with the step of that call only", () => {
    const state = emptyConversation();
    apply(state, durable("r9", "tool.started", { toolCallId: "t1", toolName: "directory_list", input: { path: "/home/a/Documents/笔记/资料" } }));
    apply(state, durable("r9", "tool.started", { toolCallId: "t2", toolName: "context_read", input: { candidateId: "c" } }));
    apply(state, durable("r9", "tool.completed", { toolCallId: "t2", toolName: "context_read", status: "succeeded", code: null }));
    apply(state, durable("r9", "tool.completed", { toolCallId: "t1", toolName: "directory_list", status: "failed", code: "scope_denied" }));
    const [read, listed] = state.runs.get("r9")!.tools;
    expect(read!.path).toBeUndefined();
    expect(listed!.path).toBe("/home/a/Documents/笔记/资料");
  });
});

describe("the vault a folder lies in", () => {
  const vault = (recentId: string, displayLocation: string, availability = "ok") => ({ recentId, displayLocation, availability });
  const vaults = [vault("home", "Documents/Ostrel"), vault("inner", "Documents/Ostrel/项目"), vault("gone", "Documents/旧库", "stale"), vault("abs", "/srv/共享库")];
  it.each([
    ["/home/a/Documents/Ostrel", "home"],
    ["/home/a/Documents/Ostrel/", "home"],
    ["/home/a/Documents/Ostrel/资料/2024", "home"],
    ["/home/a/Documents/Ostrel/项目/计划", "inner"],
    ["/srv/共享库/文档", "abs"],
    ["/home/a/Documents/Ostrel-备份", null],
    ["/home/a/Documents/旧库/笔记", null],
    ["/etc", null],
  ])("%s", (path, expected) => {
    expect(vaultOfPath(path, vaults)?.recentId ?? null).toBe(expected);
  });
});

describe("ratings and compaction in a conversation", () => {
  it("keeps a streamed answer under the id its frames name, rated as stored, and ratable only then", () => {
    const state = emptyConversation();
    apply(state, { kind: "snapshot", snapshot: { messages: [
      { messageId: "u1", role: "user", text: "问", runId: "r0" },
      { messageId: "a1", role: "assistant", text: "答", runId: "r0", rating: "up" },
      { messageId: "a2", role: "assistant", text: "又答", runId: "r0", rating: "sideways" },
    ], runStates: {} } });
    expect(state.messages.map((m) => m.rating ?? null)).toEqual([null, "up", null]);
    apply(state, durable("r1", "run.started"));
    apply(state, { subscriptionId: "s", kind: "live", frame: { runId: "r1", messageId: "stored-1", revision: "1", kind: "text.delta", payload: { text: "好" } } });
    apply(state, durable("r1", "run.completed", { state: "completed" }));
    const answer = state.messages.at(-1)!;
    expect(answer.messageId).toBe("stored-1");
    expect(ratable(answer)).toBe(true);
    // An answer whose frames named no id cannot be rated until it is read back.
    apply(state, durable("r2", "run.started"));
    apply(state, live("r2", 1, "x"));
    apply(state, durable("r2", "run.completed", { state: "completed" }));
    expect(ratable(state.messages.at(-1)!)).toBe(false);
    expect(ratable(state.messages[0]!)).toBe(false);
  });

  it.each([
    ["context.compacted", { throughSeq: "7", summarizedMessages: 5 }, { state: "completed", code: null, throughSeq: "7" }],
    ["context.compaction.failed", { code: "response_invalid" }, { state: "failed", code: "response_invalid", throughSeq: null }],
  ])("takes %s as the compaction's end, never as a run", (kind, payload, expected) => {
    const state = emptyConversation();
    expect(apply(state, durable("compaction-1", kind, payload))).toBe(true);
    expect(state.compaction).toEqual(expected);
    expect(state.runs.size).toBe(0);
    expect(activeRun(state)).toBeNull();
  });
});
