// The tools a model calls in a turn, each run through whoever owns what it
// touches: context sources through the desktop's owner requests, feed
// effects through the extension runtime, folders through the native host's
// file-system effects (inside the conversation's grants only), web search
// through the native host under a single-use grant. Every call is bounded in
// time and in the size of what it answers, and stops when its run is cancelled.
import { randomUUID } from 'node:crypto';
import { statSync } from 'node:fs';

import { nowUnixSeconds } from './clock.mjs';
import { attachmentOf, contextSource, grantsOf } from './context.mjs';
import { craftPage } from './craft.mjs';
import { MCP_CALL_MS, callMcpTool } from './mcp-tools.mjs';
import { CONNECTOR_REPLY_MS, isSiteTool, runSiteTool } from './site-tools.mjs';
import { desktopRequest, ownerRequest } from './protocol.mjs';
import { pathMarks } from './protected-paths.mjs';
import { isRecord, recordTable, required } from './records.mjs';
import {
  FEED_TOOLS, FOLDER_TOOLS, HostError, contextOutput, contextRequest, insideRoot, sha256Hex,
} from './worker.mjs';

// The longest one tool call may take, and the most its answer may hold.
export const TOOL_TIMEOUT_MS = 60_000;
export const TOOL_OUTPUT_BYTES = 262_144;
const SEARCH_ENDPOINT_HOST = 'api.tavily.com';
const SEARCH_TEMPLATE = 'tavily-search/v1';
const SEARCH_POLICY = 'tavily-search-policy/v1';
const SEARCH_GRANT_SECONDS = 120;
const SEARCH_QUERY_BYTES = 4096;
// The desktop lays a PDF out within 60 s; this host waits a little longer.
const PDF_REPLY_MS = 70_000;
// The desktop's rendering of a page: the PDF's bytes in base64.
const PDF_REPLY = recordTable(required('string', 'bytes'));

// ---- feed tools ---------------------------------------------------------

// The approval of each feed effect in flight: the item the agent works on,
// the revision it saw and, for a capture, the vault it was let write to. The
// desktop asks for it ("feed.effectProof") while it runs the effect.
const feedEffects = new Map(); // effectId -> proof

export function feedEffectProof(effectId) {
  return typeof effectId === 'string' ? feedEffects.get(effectId) : undefined;
}

async function feedTool(host, call, name, args) {
  const source = await contextSource(host, call.conversationId, args.candidateId);
  if (!source || source.publication.surface !== 'feed') return { error: 'not_found' };
  const signalId = source.publication.objectRef;
  const options = { signal: call.signal };
  // The item as the desktop holds it now: the revision this call works on.
  const metadata = await ownerRequest('metadata', source, undefined, options);
  const revision = metadata ? metadata.revision : null;
  const proof = { sourceSignalId: signalId, sourceVersion: revision };
  const capability = FEED_TOOLS.get(name);
  let input;
  if (capability === 'feed.read') {
    input = { signalId };
  } else if (capability === 'feed.refresh') {
    input = { subscriptionId: metadata ? metadata.sourceId : null };
  } else if (capability === 'feed.triage') {
    input = { signalId, expectedRevision: revision, action: args.action };
  } else {
    if (typeof args.recentId !== 'string') return { error: 'capture_target_invalid' };
    const target = await desktopRequest('veskoRequest',
      { operation: 'feed-target', payload: { recentId: args.recentId } }, { mode: 'diagnostic', ...options });
    if (!target || typeof target !== 'object') return { error: 'capture_target_unavailable' };
    proof.target = { recentId: target.recentId, vaultInstanceId: target.vaultInstanceId };
    input = { signalId, expectedRevision: revision, recentId: args.recentId };
  }
  const effectId = randomUUID();
  feedEffects.set(effectId, proof);
  try {
    return await desktopRequest('veskoRequest', {
      operation: 'invocation',
      payload: { request: { operation: capability, input: { effectId, arguments: input } } },
    }, { mode: 'diagnostic', ...options });
  } finally {
    feedEffects.delete(effectId);
  }
}

// ---- context tools ------------------------------------------------------

async function contextTool(host, call, name, args) {
  const file = attachmentOf(call.conversationId, args.candidateId);
  if (file) {
    if (name !== 'context_read') return { error: 'unsupported' };
    // A file whose text the UI could not read (a PDF, an office file) is named only.
    return { name: file.name, text: file.text, complete: file.text.length > 0 };
  }
  const source = await contextSource(host, call.conversationId, args.candidateId);
  if (!source) return { error: 'not_found' };
  const { publication } = source;
  // A selection carries its own text.
  if (name === 'context_read' && publication.kind === 'selection') {
    return { name: publication.title, text: publication.text, complete: true };
  }
  const request = contextRequest(name, publication, args);
  if (request.error) return { error: request.error };
  const value = await ownerRequest(request.operation, source, request.object, { signal: call.signal });
  // A feed item's owner answers a read with its composed text.
  if (publication.surface === 'feed' && name === 'context_read') {
    if (!value || typeof value.text !== 'string') return { error: 'source_unavailable' };
    return { name: publication.title, text: value.text, complete: value.complete === true, revision: value.revision };
  }
  return contextOutput(name, value, publication.kind, publication.title, publication.text);
}

// ---- folder tools -------------------------------------------------------

// The grant a path lies in, or null: a path outside every granted folder
// never reaches the native host.
export function grantFor(conversationId, path) {
  return grantsOf(conversationId).find((g) => insideRoot(g.canonicalRoot, path)) ?? null;
}

// The root's identity as the conversion tools prove it: its device as a
// signed 32-bit number and its inode, both as decimal text.
function rootIdentity(root) {
  const status = statSync(root, { bigint: true });
  return { rootDevice: String(BigInt.asIntN(32, status.dev)), rootInode: String(BigInt.asUintN(64, status.ino)) };
}

const validUtf8 = (bytes) => {
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
};

// Why a folder tool's call cannot run at all, before anyone is asked: a
// path outside the grants, a protected name, a write into a folder granted
// for reading, or a write into credential files or a vault's app-private
// data (which no mode and no grant allows).
export function folderRefusal(conversationId, name, args) {
  const folder = FOLDER_TOOLS.get(name);
  if (!folder) return null;
  if (!args || typeof args.path !== 'string') return 'protocol_error';
  const grant = grantFor(conversationId, args.path);
  if (!grant) return 'scope_denied';
  const marks = pathMarks(args.path);
  if (marks.refused) return 'protected_path';
  if (folder.writes && (marks.credential || marks.appPrivate)) return 'protected_path';
  if (folder.writes && grant.mode !== 'readWrite') return 'read_only_grant';
  return null;
}

// Whether a folder tool's call reads credential files: the person is asked
// first in every mode, "full" included.
export function readsCredentials(name, args) {
  const folder = FOLDER_TOOLS.get(name);
  return Boolean(folder) && !folder.writes && typeof args?.path === 'string' && pathMarks(args.path).credential;
}

async function folderTool(host, call, name, args) {
  const { toolVersion } = FOLDER_TOOLS.get(name);
  const refusal = folderRefusal(call.conversationId, name, args);
  if (refusal) return { error: refusal };
  const root = grantFor(call.conversationId, args.path).canonicalRoot;
  let input;
  if (toolVersion === 'list@1') input = { path: args.path };
  else if (toolVersion === 'glob@1' || toolVersion === 'grep@1') {
    if (typeof args.pattern !== 'string') return { error: 'protocol_error' };
    input = { path: args.path, pattern: args.pattern };
  } else if (toolVersion === 'write@1') {
    if (typeof args.content !== 'string') return { error: 'protocol_error' };
    input = { path: args.path, expectedRevision: 'missing', content: args.content };
  } else {
    let identity;
    try { identity = rootIdentity(root); } catch { return { error: 'scope_denied' }; }
    input = { path: args.path, ...identity };
    if (name === 'html_to_pdf') {
      if (typeof args.html !== 'string' || args.html === '') return { error: 'protocol_error' };
      input.base64 = await htmlPdf(args.html, call.signal);
    } else if (toolVersion === 'conversion.save@1') {
      if (typeof args.content !== 'string') return { error: 'protocol_error' };
      input.base64 = Buffer.from(args.content, 'utf8').toString('base64');
    }
  }
  const result = await host.request('filesystem.effect', { root, toolVersion, input });
  if (toolVersion !== 'conversion.read@1') return result;
  const bytes = Buffer.from(result.base64, 'base64');
  if (!validUtf8(bytes)) return { path: args.path, bytes: bytes.length, binary: true };
  return { path: args.path, bytes: bytes.length, text: bytes.toString('utf8') };
}

// The PDF the desktop lays `html` out as, in Base64; a cancelled run
// cancels the desktop's conversion too.
export async function htmlPdf(html, signal) {
  const requestId = randomUUID();
  // The conversion is named by the render's request id; the cancel goes
  // once the render's own wait has let go of that id.
  const cancel = () => setImmediate(() => {
    // best effort: the cancel races the render's own end; the render answers either way.
    desktopRequest('conversionPdfRequest', { requestId, action: 'cancel' }).catch(() => {});
  });
  signal.addEventListener('abort', cancel, { once: true });
  try {
    const reply = await desktopRequest('conversionPdfRequest', {
      requestId, action: 'render', format: 'html', bytes: Buffer.from(html, 'utf8').toString('base64'),
    }, { timeoutMs: PDF_REPLY_MS, signal });
    if (!isRecord(PDF_REPLY, reply) || reply.bytes === '') throw new HostError('response_invalid');
    return reply.bytes;
  } finally {
    signal.removeEventListener('abort', cancel);
  }
}

// ---- web search ---------------------------------------------------------

// The query as the search service takes it: words joined by one space, cut
// on a character boundary.
export function searchQuery(text) {
  let query = String(text).split(/\s+/).filter((w) => w.length > 0).join(' ');
  while (Buffer.byteLength(query) > SEARCH_QUERY_BYTES) query = query.slice(0, -1).trimEnd();
  return query;
}

async function searchTool(host, call, args, env) {
  const config = await env.searchConfiguration(host);
  if (!config || !config.enabled) return { error: 'search_unavailable' };
  const query = searchQuery(args.query ?? '');
  if (query === '' || query.includes('\0')) return { error: 'protocol_error' };
  const grant = {
    grantId: randomUUID(),
    principalId: env.principal,
    conversationId: call.conversationId,
    runId: call.runId,
    effectId: randomUUID(),
    policyRevision: SEARCH_POLICY,
    queryDigest: sha256Hex(JSON.stringify({ query })),
    endpointTemplate: `https://${SEARCH_ENDPOINT_HOST}/search`,
    templateVersion: SEARCH_TEMPLATE,
    hostGeneration: host.generation,
    revocationEpoch: 0,
    expiresAtUnixSecs: nowUnixSeconds() + SEARCH_GRANT_SECONDS,
  };
  const result = await host.request('search.dispatch', { query, credentialRef: config.credential_ref, grant });
  let results = [];
  try { results = JSON.parse(result.output); } catch { return { error: 'response_invalid' }; }
  return { query, results, sourceCount: result.sourceCount, provider: result.provider };
}

// ---- document tasks -----------------------------------------------------

async function documentTaskTool(host, call, args, env) {
  const source = await contextSource(host, call.conversationId, args.candidateId);
  if (!source) return { error: 'not_found' };
  if (!env.documentTask) return { error: 'tabra_capability_unavailable' };
  return env.documentTask(host, call, source, args);
}

// ---- running a call -----------------------------------------------------

// What the model gets when an answer is too large: its long texts cut, or a refusal.
function bounded(output) {
  if (Buffer.byteLength(JSON.stringify(output)) <= TOOL_OUTPUT_BYTES) return output;
  for (const key of ['text', 'output']) {
    if (typeof output[key] !== 'string') continue;
    const cut = { ...output, [key]: output[key].slice(0, TOOL_OUTPUT_BYTES / 4), truncated: true };
    if (Buffer.byteLength(JSON.stringify(cut)) <= TOOL_OUTPUT_BYTES) return cut;
  }
  return { error: 'resource_limit' };
}

// Runs one tool call of the model; every failure is the tool's output. A
// cancelled run's call answers at once; what the native host still does
// for it is bounded by its own limits.
export async function runTool(host, call, name, args, env) {
  if (!args) return { error: 'protocol_error' };
  const mcp = call.mcpCalls?.get(name);
  // The call's own signal: the run's cancel, or its time running out.
  const controller = new AbortController();
  let stop;
  const stopped = new Promise((resolve) => {
    stop = (error) => {
      resolve({ error });
      controller.abort();
    };
    if (call.signal.aborted) stop('cancelled');
    else call.signal.addEventListener('abort', () => stop('cancelled'), { once: true, signal: controller.signal });
  });
  const site = isSiteTool(name);
  const timer = setTimeout(() => stop('deadline_exceeded'),
    mcp ? MCP_CALL_MS : site ? CONNECTOR_REPLY_MS : TOOL_TIMEOUT_MS);
  const work = (async () => {
    if (mcp) return callMcpTool(mcp, args, controller.signal);
    if (site) return call.site ? runSiteTool(call.site, name, args, controller.signal) : { error: 'not_found' };
    if (FOLDER_TOOLS.has(name)) return folderTool(host, call, name, args);
    if (FEED_TOOLS.has(name)) return feedTool(host, call, name, args);
    if (name === 'web_search') return searchTool(host, call, args, env);
    if (name === 'document_task') return documentTaskTool(host, call, args, env);
    if (name === 'craft_page') return craftPage(args);
    return contextTool(host, call, name, args);
  })().catch((error) => ({ error: error instanceof HostError ? error.code : 'internal_error' }));
  try {
    return bounded(await Promise.race([work, stopped]));
  } finally {
    clearTimeout(timer);
    controller.abort();
  }
}
