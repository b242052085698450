// Runs: a turn of the model over a conversation, with its tool calls, the
// person's confirmations, cancellation, drafts of a run's target, and the
// side turns that translate or explain a selection and that compact a long
// conversation into a summary later prompts stand on.
import { randomUUID } from 'node:crypto';

import {
  appendMessage, appendMessages, broadcast, conversation, createConversation, history, messageRecord,
  newestMessages, dropSubscription, onConversationDeleted, openSubscription, subscribeTo,
} from './conversations.mjs';
import { nowMillis } from './clock.mjs';
import { contextCandidates, contextSnapshot, grantsOf, sources, takePrepared } from './context.mjs';
import { craftSkill } from './craft.mjs';
import { mcpCatalog } from './mcp-tools.mjs';
import { ANSWER_LIMIT_BYTES, jsonBytes, modelCall } from './model-calls.mjs';
import { SITE_TOOLS, siteRefusal, siteState, siteTools } from './site-tools.mjs';
import { DESKTOP_MESSAGES_BYTES, requireText } from './protocol.mjs';
import { buildRecord, isRecord, readRecord, recordTable, required } from './records.mjs';
import { folderRefusal, readsCredentials, runTool } from './tools.mjs';
import {
  FOLDER_TOOLS, HostError, callArguments, durableEvent, liveEvent, modelOpenPayload, offeredTools, serviceBinding,
  sha256Hex, snapshotEvent, canonicalJson, turnPrompt,
} from './worker.mjs';

// Members the desktop refuses in any event, at any depth.
const AUTHORITY_KEYS = new Set(['secret', 'receipt', 'stageId', 'expiresAt', 'principalId', 'credentialRef',
  'hostGeneration']);
// How much of a tool's answer its event shows.
const EVENT_OUTPUT_CHARS = 16_384;

// A value the model or a tool made, fit for an event: authority members left out.
function eventSafe(value, depth = 0) {
  if (depth > 32) return null;
  if (Array.isArray(value)) return value.map((v) => eventSafe(v, depth + 1));
  if (!value || typeof value !== 'object') return value;
  const out = {};
  for (const [key, v] of Object.entries(value)) if (!AUTHORITY_KEYS.has(key)) out[key] = eventSafe(v, depth + 1);
  return out;
}

// A reader file or vault note a document task can work on.
const taskDocument = (publication) => Boolean(publication) && publication.kind === 'document' &&
  (publication.surface === 'reader' || publication.surface === 'knowledge');

// Model calls one turn may make: each after the tool results of the last.
const MAX_MODEL_CALLS = 8;
// Messages a compaction leaves out of its summary, so the latest stay word for word.
const KEPT_RECENT = 2;
const SUMMARY_INPUT_CHARS = 400_000;
const SELECTION_CHARS = 100_000;
const DRAFT_LIMIT = 1024;
export const RUNTIME_PROVIDERS = ['ostrel.agent'];

const runs = new Map(); // runId -> { runId, conversationId, state, invocation, controller, told }
const compactions = new Map(); // conversationId -> { compactionId, state, code }
const drafts = new Map(); // draftId -> draft
const lastProfiles = new Map(); // conversationId -> profileId of its last run

// ---- confirmations ------------------------------------------------------

// Each conversation's permission mode: "ask" stops before every folder
// access and search until the person answers; "auto" runs reads at once and
// asks before a write; "full" runs everything at once.
const permissionModes = new Map(); // conversationId -> mode
// Effects waiting for the person's answer.
const pendingEffects = new Map(); // effectId -> { conversationId, runId, resolve, requested }

function permissionMode(conversationId) {
  return permissionModes.get(conversationId) ?? 'auto';
}

// A server's tool may do anything its server does: outside "full" it asks,
// unless the server declares it read-only. A read of credential files asks
// in every mode.
function needsConfirmation(mode, toolName, mcp, args) {
  if (readsCredentials(toolName, args)) return true;
  const folder = FOLDER_TOOLS.get(toolName);
  if ((folder && folder.writes) || toolName === 'site_publish') return mode !== 'full';
  if (toolName === 'site_status') return mode === 'ask';
  if (mcp) return mode === 'ask' || (mode === 'auto' && !mcp.readOnly);
  return mode === 'ask' && (Boolean(folder) || toolName === 'web_search');
}

// Resolves true when the tool may run: at once when the mode lets it, else
// once the person approved; a refusal or a cancelled run resolves false.
async function confirmed(run, { durable, toolCallId, toolName, args }) {
  const mcp = run.mcpCalls?.get(toolName);
  if (!needsConfirmation(permissionMode(run.conversationId), toolName, mcp, args)) return true;
  if (run.controller.signal.aborted) return false;
  const effectId = randomUUID();
  const effect = { conversationId: run.conversationId, runId: run.runId, resolve: null, requested: null };
  const answer = new Promise((resolve) => {
    effect.resolve = resolve;
  });
  pendingEffects.set(effectId, effect);
  run.state = 'awaiting_approval';
  effect.requested = durable('effect.requested', { effectId, toolCallId, toolName, input: eventSafe(args ?? {}) });
  const approved = await answer;
  if (run.state === 'awaiting_approval') run.state = 'running';
  durable('effect.resolved', { effectId, toolCallId, approved });
  return approved;
}

function settleEffects(runId, approved) {
  for (const [effectId, effect] of pendingEffects) {
    if (effect.runId !== runId) continue;
    pendingEffects.delete(effectId);
    effect.resolve(approved);
  }
}

// ---- questions to the person ---------------------------------------------

// Questions the model asked, waiting for "answerInquiry".
const inquiries = new Map(); // requestId -> { conversationId, runId, sourceDigest, optionIds, resolve, requested }
const QUESTION_CHARS = 2000;
const OPTIONS_LIMIT = 16;
// An option the model offers: its id and the label the person sees.
const ASK_OPTION = recordTable(required('string', 'optionId', 'label'));
// What the model is told of the person's answer: cancelled, or the option
// chosen and the text written, each left out when not given.
const INQUIRY_ANSWER = recordTable([...required('string', 'action'), { name: 'cancelled', kind: 'boolean' },
  { name: 'optionId', kind: 'string' }, { name: 'text', kind: 'string' }]);
const CANCELLED_ANSWER = Object.freeze({ action: 'cancel', cancelled: true });

// The model's question, shown to the person; resolves with the answer, or
// with a cancellation when the person or the run cancels.
async function askPerson(run, { durable, toolCallId, args }) {
  const question = typeof args.question === 'string' ? args.question.trim() : '';
  if (question === '' || [...question].length > QUESTION_CHARS) return { error: 'protocol_error' };
  const options = Array.isArray(args.options) ? args.options : [];
  if (options.length > OPTIONS_LIMIT || !options.every((o) => isRecord(ASK_OPTION, o)
    && o.optionId.length > 0 && Buffer.byteLength(o.optionId) <= 64)) {
    return { error: 'protocol_error' };
  }
  const shown = { question, options: options.map((o) => readRecord(ASK_OPTION, o)) };
  const requestId = randomUUID();
  const sourceDigest = sha256Hex(canonicalJson(shown));
  const inquiry = { conversationId: run.conversationId, runId: run.runId, sourceDigest,
    optionIds: new Set(shown.options.map((o) => o.optionId)), resolve: null, requested: null };
  const answer = new Promise((resolve) => {
    inquiry.resolve = resolve;
  });
  inquiries.set(requestId, inquiry);
  run.state = 'awaiting_approval';
  // Kept to be told again to a view that subscribes while the question waits.
  inquiry.requested = durable('inquiry.requested', { requestId, toolCallId, sourceDigest, ...shown });
  const given = await answer;
  if (run.state === 'awaiting_approval') run.state = 'running';
  durable('inquiry.resolved', { requestId, toolCallId, action: given.action });
  return given;
}

// What a conversation's runs wait for from the person (confirmations and
// questions), as it was first told: a page loaded again, or another view of
// the conversation, shows it from these, since the stored history holds a
// step only once it is answered.
function waitingOnPerson(conversationId) {
  return [...pendingEffects.values(), ...inquiries.values()]
    .filter((w) => w.conversationId === conversationId && w.requested).map((w) => w.requested)
    .sort((a, b) => a.recordedAt - b.recordedAt || a.seq - b.seq);
}

// The text frames of a conversation's answers still streaming, as they were
// told: a view that subscribes mid-answer shows the answer so far at once.
function streamedSoFar(conversationId) {
  return [...runs.values()].filter((run) => run.conversationId === conversationId && run.told)
    .flatMap((run) => run.told);
}

function settleInquiries(runId) {
  for (const [requestId, inquiry] of inquiries) {
    if (inquiry.runId !== runId) continue;
    inquiries.delete(requestId);
    inquiry.resolve(buildRecord(INQUIRY_ANSWER, CANCELLED_ANSWER));
  }
}

// ---- model calls --------------------------------------------------------

async function bindingFor(host, env, profileId, { expectedRevision, expectedServiceRevision } = {}) {
  const [profile] = await host.query('profile.get', [profileId]);
  if (!profile || profile.lifecycle !== 'active') throw new HostError('not_found');
  if (expectedRevision !== undefined && String(profile.revision) !== expectedRevision) {
    throw new HostError('revision_conflict');
  }
  const [service] = await host.query('service.get', [profile.service_config_id]);
  if (!service || !service.enabled) throw new HostError('provider_unavailable');
  if (expectedServiceRevision !== undefined && String(service.revision) !== expectedServiceRevision) {
    throw new HostError('service_revision_conflict');
  }
  return serviceBinding(env.principal, profile, service);
}

function durableOf(run) {
  let seq = 0;
  return (kind, payload) => {
    seq += 1;
    const told = { conversationId: run.conversationId, runId: run.runId, seq, kind, payload, recordedAt: nowMillis() };
    broadcast(run.conversationId, (sid) => durableEvent(sid, told));
    return told;
  };
}

// The most of the earlier messages a prompt carries, as JSON text: with
// the longest answer kept it leaves the request body (8 MiB in all) room
// for the system prompt, the tools and the turn's own tool results.
const PROMPT_HISTORY_BYTES = ANSWER_LIMIT_BYTES + 1024 * 1024;
// Tool steps stay out of prompts, so they take none of the room.
const promptBytes = (m) => (m.role === 'user' || m.role === 'assistant' ? jsonBytes(m.text) + 64 : 0);

// The latest messages that fit the prompt's room, the newest always; the
// earlier ones, like those a summary stands for, are left out.
async function promptHistory(host, conversationId) {
  const [summary] = await host.query('summary.get', [conversationId]);
  const past = await newestMessages(host, conversationId, {
    budget: PROMPT_HISTORY_BYTES, measure: promptBytes, afterSeq: summary ? summary.through_seq : 0,
  });
  return { past, summary: summary ? summary.text : null };
}

function withSummary(systemPrompt, summary) {
  return summary === null ? systemPrompt
    : `${systemPrompt}\n\nSummary of the earlier part of this conversation:\n${summary}`;
}

// A turn over the conversation with the tools its context and grants allow.
async function runTurn(host, env, run, { profileId, binding: given, tools: allowTools = true, systemPrompt: base }) {
  const { conversationId, runId } = run;
  const attemptId = randomUUID();
  const messageId = randomUUID();
  const durable = durableOf(run);
  // The tool steps: a round's steps wait for the next write, which is the
  // answer's when the model answers without more calls (a one-round turn
  // writes its steps and its answer in one transaction), else their own
  // while the next round runs. They are stored before the run's end is told.
  let storing = Promise.resolve();
  let pendingSteps = [];
  const storeSteps = () => {
    if (pendingSteps.length === 0) return;
    const write = appendMessages(host, conversationId, pendingSteps);
    pendingSteps = [];
    // Awaited before the run ends; a failure meanwhile is no unhandled rejection.
    write.catch(() => {});
    storing = storing.then(() => write);
    // Likewise the chain: the run awaits `storing` before it ends and meets the failure there.
    storing.catch(() => {});
  };
  const finish = async (state, code, also = {}) => {
    storeSteps();
    try {
      await storing;
    } catch (error) {
      if (state !== 'failed') [state, code] = ['failed', error instanceof HostError ? error.code : 'internal_error'];
    }
    run.state = state;
    run.told = null;
    durable(state === 'completed' ? 'run.completed' : 'run.failed', code ? { state, code } : { state, ...also });
  };
  durable('run.started', { state: 'running' });
  try {
    // The reads a turn starts from do not depend on one another, nor the
    // connector's state on them.
    const bound = allowTools ? siteState(run.controller.signal) : Promise.resolve(null);
    const [binding, { past, summary }, candidates, search] = await Promise.all([
      given ?? bindingFor(host, env, profileId), promptHistory(host, conversationId),
      contextCandidates(host, conversationId), env.searchConfiguration(host)]);
    const folders = grantsOf(conversationId);
    const craft = craftSkill();
    const own = allowTools ? offeredTools({
      hasContext: candidates.length > 0, hasGrants: folders.length > 0,
      hasTables: candidates.some((c) => c.kind === 'table'),
      hasFeed: candidates.some((c) => sources.get(c.handleRef)?.publication.surface === 'feed'),
      hasSearch: Boolean(search && search.enabled),
      hasDocument: candidates.some((c) => taskDocument(sources.get(c.handleRef)?.publication)),
      hasCraft: Boolean(craft.text),
    }) : [];
    // The connector's operations while it is bound, then the person's MCP
    // servers' tools, both asked of their owner at once; the servers' tools
    // are counted against the catalog as if every site tool were offered.
    const [site, mcp] = allowTools ? await Promise.all([bound,
      mcpCatalog([...own, ...SITE_TOOLS], run.controller.signal)]) : [null, { definitions: [], calls: new Map() }];
    run.mcpCalls = mcp.calls;
    const tools = [...own, ...siteTools(site), ...mcp.definitions];
    const guide = tools.some((t) => t.name === 'craft_page') ? `\n\nWhen you make a craft, follow these instructions:\n${craft.text}` : '';
    const systemPrompt = withSummary(`${base ?? turnPrompt(candidates, folders)}${guide}`, summary);
    const turn = [];
    // The answer's frames so far, told again to a view that subscribes while it streams.
    const progress = { revision: 0, told: [], answerBytes: 0 };
    run.told = progress.told;
    let text = '';
    let cut = false;
    for (let call = 1; ; call += 1) {
      const payload = modelOpenPayload({ runId, binding, history: past, turn, tools, systemPrompt });
      run.invocation = { runId, invocationId: payload.invocationId };
      if (run.controller.signal.aborted) {
        await finish('cancelled', 'cancelled');
        return;
      }
      const answer = await modelCall(host, payload, { conversationId, runId, attemptId, messageId, progress });
      text += answer.text;
      // A round that asks for more tool calls than a turn takes runs none of them.
      if (answer.cut === 'tool_calls') {
        await finish('failed', 'resource_limit');
        return;
      }
      if (answer.end.state !== 'completed') {
        await finish(answer.end.state === 'cancelled' || run.controller.signal.aborted ? 'cancelled' : 'failed',
          answer.end.code ?? 'outcome_unknown');
        return;
      }
      if (answer.cut === 'answer') {
        cut = true;
        break;
      }
      if (answer.calls.length === 0) break;
      storeSteps();
      if (call === MAX_MODEL_CALLS) {
        await finish('failed', 'resource_limit');
        return;
      }
      const asked = answer.text ? [{ kind: 'text', text: answer.text }] : [];
      const results = [];
      const steps = [];
      for (const toolCall of answer.calls) {
        const toolCallId = toolCall.id || randomUUID();
        const args = callArguments(toolCall);
        asked.push({ kind: 'toolCall', toolCallId, toolName: toolCall.name, arguments: args ?? {} });
        durable('tool.started', { toolCallId, toolName: toolCall.name, input: eventSafe(args ?? {}) });
        const refusal = args ? folderRefusal(conversationId, toolCall.name, args) ?? siteRefusal(toolCall.name, args)
          : 'protocol_error';
        const asking = toolCall.name === 'ask_person' && refusal === null;
        const approved = refusal === null && !asking
          && await confirmed(run, { durable, toolCallId, toolName: toolCall.name, args });
        const output = refusal !== null ? { error: refusal } : asking ? await askPerson(run, { durable, toolCallId, args })
          : approved
          ? await runTool(host, { conversationId, runId, signal: run.controller.signal, mcpCalls: mcp.calls, site },
            toolCall.name, args, env)
          : { error: run.controller.signal.aborted ? 'cancelled' : 'effect_denied' };
        const failed = output && typeof output.error === 'string';
        const completed = {
          toolCallId, toolName: toolCall.name, status: failed ? 'failed' : 'succeeded', code: failed ? output.error : null,
          outputText: JSON.stringify(output).slice(0, EVENT_OUTPUT_CHARS),
        };
        durable('tool.completed', completed);
        // Kept with the conversation, so its transcript shows the step after a
        // restart; a long input (a file's content) is not kept.
        const input = eventSafe(args ?? {});
        steps.push({
          messageId: randomUUID(), role: 'tool', runId,
          text: JSON.stringify({
            ...completed, input: JSON.stringify(input).length <= EVENT_OUTPUT_CHARS ? input : { truncated: true },
          }),
        });
        results.push({ kind: 'toolResult', toolCallId, output, untrusted: true });
        if (run.controller.signal.aborted) break;
      }
      pendingSteps = steps;
      if (run.controller.signal.aborted) {
        await finish('cancelled', 'cancelled');
        return;
      }
      turn.push({ role: 'assistant', parts: asked }, { role: 'tool', parts: results });
    }
    await storing;
    const last = pendingSteps;
    pendingSteps = [];
    try {
      await appendMessages(host, conversationId, [...last, { messageId, role: 'assistant', text, runId }]);
    } catch (error) {
      // The steps not yet written are tried again on their own before the end.
      pendingSteps = last.slice(Number.isInteger(error?.written) ? error.written : 0);
      throw error;
    }
    await finish('completed', null, cut ? { cut: { reason: 'answer_limit', limitBytes: ANSWER_LIMIT_BYTES } } : {});
  } catch (error) {
    await finish('failed', error instanceof HostError ? error.code : 'internal_error');
  }
}

// Ended runs are remembered for snapshots and late cancels, the oldest forgotten first.
const ENDED_RUNS_KEPT = 1024;

function startRun(conversationId) {
  const run = { runId: randomUUID(), conversationId, state: 'running', controller: new AbortController() };
  runs.set(run.runId, run);
  if (runs.size > ENDED_RUNS_KEPT) {
    for (const [runId, old] of runs) {
      if (runs.size <= ENDED_RUNS_KEPT) break;
      if (old.state !== 'running' && old.state !== 'awaiting_approval') runs.delete(runId);
    }
  }
  return run;
}

// Sends `text` as the person's message and starts the turn that answers it.
async function sendText(host, env, conversationId, text, turnOptions) {
  const run = startRun(conversationId);
  const messageId = randomUUID();
  const candidates = turnOptions.candidates ?? await contextSnapshot(host, conversationId);
  // The message and the context it was sent with are kept together.
  await appendMessage(host, conversationId, { messageId, role: 'user', text, runId: run.runId },
    [['messageContext.insert', [conversationId, messageId, JSON.stringify(candidates)], 1]]);
  setImmediate(() => runTurn(host, env, run, turnOptions));
  return { conversationId, runId: run.runId, messageId, state: 'running' };
}

// ---- side turns ---------------------------------------------------------

const SIDE_PROMPTS = {
  translate: (language) => `Translate the text the person gives into ${language ?? 'the language the person writes in'}. `
    + 'Answer with the translation only.',
  explain: (language) => 'Explain the text the person gives: what it says, the terms it uses and what it implies.'
    + (language ? ` Answer in ${language}.` : ''),
};

// A translation or an explanation runs as a turn of a conversation of its
// own, beside the one the text came from.
async function sideTurn(kind, input, host, env) {
  const parentId = requireText(input, 'parentConversationId');
  const profileId = requireText(input, 'modelProfileId');
  await conversation(host, parentId);
  const selection = input.selectionSnapshot;
  if (!selection || typeof selection.text !== 'string') throw new HostError('protocol_error');
  if (selection.text.trim() === '') throw new HostError('protocol_error');
  if (selection.text.length > SELECTION_CHARS) throw new HostError('resource_limit');
  const binding = await bindingFor(host, env, profileId, {
    expectedRevision: input.expectedRevision, expectedServiceRevision: input.expectedServiceRevision,
  });
  const conversationId = randomUUID();
  const title = `${kind === 'translate' ? 'Translation' : 'Explanation'}: ${selection.text.slice(0, 60)}`;
  await createConversation(host, { conversationId, commandId: input.commandId ?? null, parentId, kind, title });
  const language = typeof input.language === 'string' ? input.language : undefined;
  const started = await sendText(host, env, conversationId, selection.text, {
    binding, tools: false, systemPrompt: SIDE_PROMPTS[kind](language), candidates: [],
  });
  lastProfiles.set(conversationId, profileId);
  return { ...started, parentConversationId: parentId, kind };
}

// ---- compaction ---------------------------------------------------------

const SUMMARY_PROMPT = 'Summarize the conversation below for your own later use: keep every fact, decision, '
  + 'name, number and open question; leave out greetings. Answer with the summary only.';

async function activeProfile(host, conversationId) {
  const last = lastProfiles.get(conversationId);
  if (last) return last;
  const [profile] = (await host.query('profile.list')).filter((p) => p.lifecycle === 'active');
  if (!profile) throw new HostError('not_found');
  return profile.id;
}

async function compact(host, env, conversationId, entry, binding, older, previous) {
  const lines = [];
  if (previous) lines.push(`Summary so far:\n${previous.text}`, '');
  for (const m of older) lines.push(`${m.role}: ${m.text}`);
  const body = lines.join('\n').slice(-SUMMARY_INPUT_CHARS);
  const run = { runId: entry.compactionId, conversationId, controller: new AbortController() };
  const durable = durableOf(run);
  const payload = modelOpenPayload({
    runId: run.runId, binding, history: [{ role: 'user', text: body }], systemPrompt: SUMMARY_PROMPT,
  });
  const answer = await modelCall(host, payload, {
    conversationId, runId: run.runId, attemptId: randomUUID(), messageId: randomUUID(), progress: { revision: 0 },
    stream: false,
  });
  if (answer.end.state !== 'completed' || answer.text.trim() === '') {
    entry.state = 'failed';
    entry.code = answer.end.code ?? 'response_invalid';
    durable('context.compaction.failed', { code: entry.code });
    return;
  }
  const throughSeq = older[older.length - 1].seq;
  await host.batch([['summary.put', [conversationId, throughSeq, answer.text, nowMillis()], 1]]);
  entry.state = 'completed';
  entry.throughSeq = throughSeq;
  durable('context.compacted', { throughSeq: String(throughSeq), summarizedMessages: older.length });
}

async function compactionState(host, conversationId) {
  const [summary] = await host.query('summary.get', [conversationId]);
  const entry = compactions.get(conversationId);
  return {
    state: entry ? entry.state : summary ? 'completed' : 'none',
    compactionId: entry ? entry.compactionId : null,
    code: entry?.code ?? null,
    throughSeq: summary ? String(summary.through_seq) : null,
    summary: summary ? summary.text : null,
  };
}

onConversationDeleted(async (conversationId, host) => {
  for (const run of runs.values()) {
    if (run.conversationId !== conversationId || run.state !== 'running' && run.state !== 'awaiting_approval') continue;
    run.controller.abort();
    settleEffects(run.runId, false);
    settleInquiries(run.runId);
    // best effort: the run is aborted already; the cancel only frees the model stream sooner.
    if (run.invocation) await host.request('model.cancel', run.invocation).catch(() => {});
  }
  compactions.delete(conversationId);
  permissionModes.delete(conversationId);
  lastProfiles.delete(conversationId);
});

// ---- drafts -------------------------------------------------------------

const draftRecord = (d) => ({
  draftId: d.draftId, revision: String(d.revision), conversationId: d.conversationId, modelProfileId: d.modelProfileId,
  expectedProfileRevision: d.expectedProfileRevision, expectedServiceRevision: d.expectedServiceRevision,
  selectedSkillRefs: d.selectedSkillRefs, targetRuntimeProviderId: d.targetRuntimeProviderId,
});

function knownProvider(id) {
  if (id !== null && !RUNTIME_PROVIDERS.includes(id)) throw new HostError('not_found');
  return id;
}

function draftOf(input) {
  const draft = drafts.get(requireText(input, 'draftId'));
  if (!draft) throw new HostError('not_found');
  if (input.expectedRevision !== String(draft.revision)) throw new HostError('revision_conflict');
  return draft;
}

// ---- methods ------------------------------------------------------------

export function runMethods(env) {
  return {
    subscribe: async (input, host) => {
      const id = requireText(input, 'conversationId');
      await conversation(host, id);
      const subscriptionId = subscribeTo(id);
      // What the view missed, taken as it subscribes: what comes later is held for it.
      const streamed = streamedSoFar(id);
      const waiting = waitingOnPerson(id);
      let rows;
      try {
        // The newest messages that fit the snapshot's line; earlier ones are read as pages of the history.
        rows = await newestMessages(host, id, {
          budget: DESKTOP_MESSAGES_BYTES, measure: (row) => Buffer.byteLength(JSON.stringify(messageRecord(row))) + 1,
        });
      } catch (error) {
        dropSubscription(subscriptionId);
        throw error;
      }
      // The snapshot follows the reply, then the answers so far and what the
      // runs wait for from the person, then what came meanwhile.
      setImmediate(() => {
        const runStates = {};
        for (const [runId, run] of runs) if (run.conversationId === id) runStates[runId] = run.state;
        openSubscription(subscriptionId, [
          snapshotEvent(subscriptionId, {
            conversationId: id, throughSeq: rows.length ? rows[rows.length - 1].seq : 0,
            messages: rows.map(messageRecord), runStates,
          }),
          ...streamed.map((frame) => liveEvent(subscriptionId, frame)),
          ...waiting.map((told) => durableEvent(subscriptionId, told)),
        ]);
      });
      return { subscriptionId };
    },
    send: async (input, host) => {
      const conversationId = requireText(input, 'conversationId');
      await conversation(host, conversationId);
      if (!Array.isArray(input.inputParts)) throw new HostError('protocol_error');
      let profileId = input.modelProfileId;
      let checks = { expectedRevision: input.expectedProfileRevision, expectedServiceRevision: input.expectedServiceRevision };
      if (typeof input.draftId === 'string') {
        const draft = draftOf({ draftId: input.draftId, expectedRevision: input.expectedDraftRevision });
        if (draft.conversationId !== conversationId) throw new HostError('not_found');
        profileId = draft.modelProfileId;
        checks = { expectedRevision: draft.expectedProfileRevision, expectedServiceRevision: draft.expectedServiceRevision };
      }
      if (typeof profileId !== 'string') throw new HostError('not_found');
      const binding = await bindingFor(host, env, profileId, checks);
      const prepared = typeof input.contextPrepareId === 'string'
        ? await takePrepared(host, conversationId, input.contextPrepareId) : null;
      const text = input.inputParts.map((part) => part.text).join('');
      lastProfiles.set(conversationId, profileId);
      return sendText(host, env, conversationId, text, { binding, candidates: prepared?.candidates });
    },
    cancel: async (input, host) => {
      const run = runs.get(requireText(input, 'runId'));
      if (!run) throw new HostError('not_found');
      if (run.state !== 'running' && run.state !== 'awaiting_approval') {
        return { runId: run.runId, cancelRequested: false, state: run.state };
      }
      // Stops the tool running now and every one after it; a run waiting for
      // a confirmation has no model call to stop.
      const waiting = run.state === 'awaiting_approval';
      run.controller.abort();
      settleEffects(run.runId, false);
      settleInquiries(run.runId);
      if (waiting || !run.invocation) return { runId: run.runId, cancelRequested: true, state: 'cancelling' };
      const status = await host.request('model.cancel', run.invocation).catch(() => ({ state: 'cancelling' }));
      return { runId: run.runId, cancelRequested: true, state: status.state };
    },
    translate: (input, host) => sideTurn('translate', input, host, env),
    explain: (input, host) => sideTurn('explain', input, host, env),
    // The person's answer to a question the model asked, for the question
    // as it was shown (its digest).
    answerInquiry: async (input) => {
      const id = requireText(input, 'conversationId');
      const requestId = requireText(input, 'requestId');
      const inquiry = inquiries.get(requestId);
      if (!inquiry || inquiry.conversationId !== id || inquiry.runId !== input.runId) throw new HostError('not_found');
      if (inquiry.sourceDigest !== input.sourceDigest) throw new HostError('revision_conflict');
      if (input.action !== 'answer' && input.action !== 'cancel') throw new HostError('protocol_error');
      let answer = CANCELLED_ANSWER;
      if (input.action !== 'cancel') {
        const optionId = typeof input.optionId === 'string' ? input.optionId : undefined;
        const text = typeof input.text === 'string' ? input.text : undefined;
        if (optionId !== undefined && !inquiry.optionIds.has(optionId)) throw new HostError('not_found');
        if (optionId === undefined && text === undefined) throw new HostError('protocol_error');
        answer = { action: input.action, optionId, text };
      }
      inquiries.delete(requestId);
      inquiry.resolve(buildRecord(INQUIRY_ANSWER, answer));
      return { requestId, action: input.action, accepted: true };
    },
    readPermissionMode: async (input) => {
      const id = requireText(input, 'conversationId');
      return { conversationId: id, mode: permissionMode(id) };
    },
    setPermissionMode: async (input) => {
      const id = requireText(input, 'conversationId');
      if (!['auto', 'full', 'ask'].includes(input.mode)) throw new HostError('protocol_error');
      permissionModes.set(id, input.mode);
      // Leaving "ask" answers nothing on the person's behalf: waiting effects stay.
      return { conversationId: id, mode: input.mode };
    },
    confirmEffect: async (input) => {
      const id = requireText(input, 'conversationId');
      const effectId = requireText(input, 'effectId');
      const effect = pendingEffects.get(effectId);
      if (!effect || effect.conversationId !== id) throw new HostError('not_found');
      pendingEffects.delete(effectId);
      effect.resolve(input.approved === true);
      return { effectId, approved: input.approved === true };
    },

    readContextProcessing: async (input, host) => {
      const id = requireText(input, 'conversationId');
      await conversation(host, id);
      const candidates = await contextCandidates(host, id);
      return {
        conversationId: id,
        sources: candidates.map((c) => ({
          candidateId: c.candidateId, kind: c.kind, title: c.title,
          state: c.kind === 'attachment' || sources.has(c.handleRef) ? 'ready' : 'unavailable',
        })),
        compaction: await compactionState(host, id),
      };
    },
    // Summarizes every message but the latest few in a model turn of its
    // own; later prompts carry the summary in their place.
    requestContextCompaction: async (input, host) => {
      const id = requireText(input, 'conversationId');
      await conversation(host, id);
      const running = compactions.get(id);
      if (running && running.state === 'running') return { conversationId: id, ...await compactionState(host, id) };
      const [previous] = await host.query('summary.get', [id]);
      // Tool steps stay out of later prompts, so the summary leaves them out too.
      const past = (await history(host, id))
        .filter((m) => (m.role === 'user' || m.role === 'assistant') && (!previous || m.seq > previous.through_seq));
      const older = past.slice(0, Math.max(0, past.length - KEPT_RECENT));
      if (older.length === 0) return { conversationId: id, ...await compactionState(host, id), state: 'nothing_to_compact' };
      const binding = await bindingFor(host, env, await activeProfile(host, id));
      const entry = { compactionId: randomUUID(), state: 'running', code: null };
      compactions.set(id, entry);
      setImmediate(() => compact(host, env, id, entry, binding, older, previous).catch((error) => {
        entry.state = 'failed';
        entry.code = error instanceof HostError ? error.code : 'internal_error';
      }));
      return { conversationId: id, ...await compactionState(host, id) };
    },

    prepareRunDraft: async (input, host) => {
      const conversationId = requireText(input, 'conversationId');
      await conversation(host, conversationId);
      const profileId = requireText(input, 'modelProfileId');
      await bindingFor(host, env, profileId, {
        expectedRevision: input.expectedProfileRevision, expectedServiceRevision: input.expectedServiceRevision,
      });
      if (drafts.size >= DRAFT_LIMIT) drafts.delete(drafts.keys().next().value);
      const draft = {
        draftId: randomUUID(), revision: 1, conversationId, modelProfileId: profileId,
        expectedProfileRevision: input.expectedProfileRevision, expectedServiceRevision: input.expectedServiceRevision,
        selectedSkillRefs: Array.isArray(input.selectedSkillRefs) ? input.selectedSkillRefs : [],
        targetRuntimeProviderId: knownProvider(input.targetRuntimeProviderId ?? null),
      };
      drafts.set(draft.draftId, draft);
      return draftRecord(draft);
    },
    patchRunDraft: async (input, host) => {
      const draft = draftOf(input);
      const next = { ...draft };
      if (Object.hasOwn(input, 'targetRuntimeProviderId')) next.targetRuntimeProviderId = knownProvider(input.targetRuntimeProviderId);
      if (typeof input.modelProfileId === 'string') {
        await bindingFor(host, env, input.modelProfileId, {
          expectedRevision: input.expectedProfileRevision, expectedServiceRevision: input.expectedServiceRevision,
        });
        Object.assign(next, { modelProfileId: input.modelProfileId, expectedProfileRevision: input.expectedProfileRevision,
          expectedServiceRevision: input.expectedServiceRevision });
      }
      if (Array.isArray(input.selectedSkillRefs)) next.selectedSkillRefs = input.selectedSkillRefs;
      next.revision = draft.revision + 1;
      drafts.set(draft.draftId, next);
      return draftRecord(next);
    },
    resolveRunTarget: async (input, host) => {
      const draft = draftOf(input);
      const binding = await bindingFor(host, env, draft.modelProfileId, {
        expectedRevision: draft.expectedProfileRevision, expectedServiceRevision: draft.expectedServiceRevision,
      });
      const preferred = await env.runtimePreference(host);
      return {
        draftId: draft.draftId, revision: String(draft.revision),
        runtimeProviderId: draft.targetRuntimeProviderId ?? preferred.preferredRuntimeProviderId ?? RUNTIME_PROVIDERS[0],
        modelProfileId: draft.modelProfileId, modelId: binding.modelId, modelServiceId: binding.modelServiceId,
        serviceConfigId: binding.serviceConfigId,
      };
    },
  };
}
