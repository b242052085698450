// The agent's own logic, free of processes and pipes: the storage schema and
// statements it registers with the native host, the error objects of the
// desktop protocol, the model binding and "model.open" payload of one turn,
// and the events a turn produces for the UI.
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';

import { nowMillis } from './clock.mjs';
import { canonicalJson } from './canonical-json.mjs';
import { buildRecord, recordTable } from './records.mjs';

export { canonicalJson };

export const DESKTOP_PROTOCOL = 'runvale-desktop/v1';
export const NATIVE_PROTOCOL = 'runvale-native/v2';
export const BUILD_VERSION = '0.1.0';
export const EVENT_SCHEMA = 'runvale/v1';
export const SCHEMA_VERSION = 2;

// Model services the native host can route, with their endpoint policies.
export const MODEL_SERVICES = {
  deepseek: 'deepseek-official-v1',
  aliyun: 'aliyun-official-v1',
  openai: 'openai-official-v1',
  openrouter: 'openrouter-official-v1',
};

// The connection check and the model list of each service: the route of
// the native host's probe table and the policy of its discovery table
// (a snapshot that names no row there is refused as unsupported).
export const SERVICE_PROBES = {
  deepseek: { policyRevision: 'deepseek-service-probe-policy/v1', routeId: 'deepseek.user-balance/v1',
    endpointClass: 'deepseek-account', responseValidator: 'deepseek-balance/v1' },
  aliyun: { policyRevision: 'aliyun-service-probe-policy/v1', routeId: 'aliyun.models/v1',
    endpointClass: 'aliyun-openai-compatible', responseValidator: 'openai-model-list/v1' },
  openai: { policyRevision: 'openai-service-probe-policy/v1', routeId: 'openai.models/v1',
    endpointClass: 'openai-api', responseValidator: 'openai-model-list/v1' },
  openrouter: { policyRevision: 'openrouter-service-probe-policy/v1', routeId: 'openrouter.key/v1',
    endpointClass: 'openrouter-api', responseValidator: 'openrouter-key/v1' },
};
export const DISCOVERY_POLICIES = {
  deepseek: 'deepseek-model-discovery-policy/v1',
  aliyun: 'aliyun-model-discovery-policy/v1',
  openai: 'openai-model-discovery-policy/v1',
  openrouter: 'openrouter-model-discovery-policy/v1',
};

// The storage schema ships beside this file as schema.sql, one statement
// per entry, each ended by ";" and a line feed.
export const SCHEMA = readFileSync(new URL('./schema.sql', import.meta.url), 'utf8')
  .split(';\n')
  .map((entry) => entry.trim())
  .filter((entry) => entry.length > 0);

// Registered statements, in a fixed order: the bootstrap is the same bytes on every start.
export const STATEMENTS = [
  ['conversation.insert', 'execute',
    'INSERT INTO conversations(id, title, revision, created_at, updated_at, command_id, parent_id, kind) VALUES(?1, ?2, 1, ?3, ?3, ?4, ?5, ?6)'],
  ['conversation.get', 'query',
    'SELECT id, title, revision, created_at, updated_at, command_id, parent_id, kind FROM conversations WHERE id = ?1'],
  ['conversation.byCommand', 'query', 'SELECT id FROM conversations WHERE command_id = ?1'],
  ['conversation.list', 'query',
    'SELECT id, title, revision, created_at, updated_at, command_id, parent_id, kind FROM conversations WHERE title LIKE ?1 ESCAPE \'\\\' ORDER BY updated_at DESC, id LIMIT ?2 OFFSET ?3'],
  ['conversation.rename', 'execute',
    'UPDATE conversations SET title = ?2, revision = revision + 1, updated_at = ?4 WHERE id = ?1 AND revision = ?3'],
  ['conversation.touch', 'execute', 'UPDATE conversations SET updated_at = ?2 WHERE id = ?1'],
  ['conversation.delete', 'execute', 'DELETE FROM conversations WHERE id = ?1'],
  ['message.insert', 'execute',
    'INSERT INTO messages(conversation_id, seq, message_id, role, text, run_id, recorded_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)'],
  ['message.list', 'query',
    'SELECT seq, message_id, role, text, run_id, recorded_at, rating FROM messages WHERE conversation_id = ?1 ORDER BY seq'],
  ['message.page', 'query',
    'SELECT seq, message_id, role, text, run_id, recorded_at, rating FROM messages WHERE conversation_id = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3'],
  ['message.get', 'query',
    'SELECT seq, message_id, role, text, run_id, recorded_at, rating FROM messages WHERE conversation_id = ?1 AND message_id = ?2'],
  ['message.last', 'query', 'SELECT MAX(seq) AS seq FROM messages WHERE conversation_id = ?1'],
  ['message.count', 'query', 'SELECT COUNT(*) AS n FROM messages WHERE conversation_id = ?1'],
  ['message.deleteAll', 'execute', 'DELETE FROM messages WHERE conversation_id = ?1'],
  ['message.rate', 'execute', 'UPDATE messages SET rating = ?3 WHERE conversation_id = ?1 AND message_id = ?2'],
  ['messageContext.insert', 'execute',
    'INSERT INTO message_contexts(conversation_id, message_id, candidates) VALUES(?1, ?2, ?3)'],
  ['messageContext.get', 'query',
    'SELECT candidates FROM message_contexts WHERE conversation_id = ?1 AND message_id = ?2'],
  ['messageContext.count', 'query', 'SELECT COUNT(*) AS n FROM message_contexts WHERE conversation_id = ?1'],
  ['messageContext.deleteAll', 'execute', 'DELETE FROM message_contexts WHERE conversation_id = ?1'],
  ['context.put', 'execute',
    'INSERT OR REPLACE INTO contexts(conversation_id, revision, body) VALUES(?1, ?2, ?3)'],
  ['context.get', 'query', 'SELECT revision, body FROM contexts WHERE conversation_id = ?1'],
  ['context.delete', 'execute', 'DELETE FROM contexts WHERE conversation_id = ?1'],
  ['summary.put', 'execute',
    'INSERT OR REPLACE INTO summaries(conversation_id, through_seq, text, recorded_at) VALUES(?1, ?2, ?3, ?4)'],
  ['summary.get', 'query', 'SELECT through_seq, text, recorded_at FROM summaries WHERE conversation_id = ?1'],
  ['summary.delete', 'execute', 'DELETE FROM summaries WHERE conversation_id = ?1'],
  ['service.insert', 'execute',
    'INSERT OR REPLACE INTO service_configs(id, model_service_id, credential_ref, revision, enabled) VALUES(?1, ?2, ?3, ?4, 1)'],
  ['service.get', 'query',
    'SELECT id, model_service_id, credential_ref, revision, enabled FROM service_configs WHERE id = ?1'],
  ['service.list', 'query', 'SELECT id, model_service_id, revision, enabled FROM service_configs ORDER BY id'],
  ['service.enable', 'execute',
    'UPDATE service_configs SET enabled = ?2, revision = revision + 1 WHERE id = ?1 AND revision = ?3'],
  ['service.delete', 'execute', 'DELETE FROM service_configs WHERE id = ?1 AND revision = ?2'],
  ['profile.insert', 'execute',
    'INSERT OR REPLACE INTO model_profiles(id, service_config_id, model_id, mode, revision, lifecycle) VALUES(?1, ?2, ?3, ?4, ?5, \'active\')'],
  ['profile.get', 'query',
    'SELECT id, service_config_id, model_id, mode, revision, lifecycle FROM model_profiles WHERE id = ?1'],
  ['profile.list', 'query',
    'SELECT id, service_config_id, model_id, mode, revision, lifecycle FROM model_profiles ORDER BY id'],
  ['profile.lifecycle', 'execute',
    'UPDATE model_profiles SET lifecycle = ?2, revision = revision + 1 WHERE id = ?1 AND revision = ?3'],
  ['search.insert', 'execute',
    'INSERT OR REPLACE INTO search_configs(id, provider_id, credential_ref, revision, enabled) VALUES(?1, ?2, ?3, ?4, 1)'],
  ['search.get', 'query',
    'SELECT id, provider_id, credential_ref, revision, enabled FROM search_configs WHERE id = ?1'],
  ['search.list', 'query',
    'SELECT id, provider_id, credential_ref, revision, enabled FROM search_configs ORDER BY revision DESC, id'],
  ['search.enable', 'execute',
    'UPDATE search_configs SET enabled = ?2, revision = revision + 1 WHERE id = ?1 AND revision = ?3'],
  ['search.delete', 'execute', 'DELETE FROM search_configs WHERE id = ?1 AND revision = ?2'],
  // The earlier store's rows, copied once by their own keys (earlier-store.mjs).
  ['conversation.import', 'execute',
    'INSERT OR REPLACE INTO conversations(id, title, revision, created_at, updated_at, command_id, parent_id, kind) VALUES(?1, ?2, ?3, ?4, ?5, NULL, NULL, \'chat\')'],
  ['message.import', 'execute',
    'INSERT OR REPLACE INTO messages(conversation_id, seq, message_id, role, text, run_id, recorded_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)'],
  ['service.import', 'execute',
    'INSERT OR REPLACE INTO service_configs(id, model_service_id, credential_ref, revision, enabled) VALUES(?1, ?2, ?3, ?4, ?5)'],
  ['profile.import', 'execute',
    'INSERT OR REPLACE INTO model_profiles(id, service_config_id, model_id, mode, revision, lifecycle) VALUES(?1, ?2, ?3, ?4, ?5, ?6)'],
  ['import.get', 'query', 'SELECT source, recorded_at FROM imports WHERE source = ?1'],
  ['import.record', 'execute', 'INSERT INTO imports(source, recorded_at) VALUES(?1, ?2)'],
  ['preference.get', 'query', 'SELECT value, revision FROM preferences WHERE key = ?1'],
  ['preference.insert', 'execute', 'INSERT INTO preferences(key, value, revision) VALUES(?1, ?2, 1)'],
  ['preference.bump', 'execute', 'UPDATE preferences SET revision = revision + 1 WHERE key = ?1'],
  ['preference.update', 'execute',
    'UPDATE preferences SET value = ?2, revision = revision + 1 WHERE key = ?1 AND revision = ?3'],
];

export function bootstrapPayload() {
  return {
    schemaVersion: SCHEMA_VERSION,
    schema: SCHEMA,
    statements: STATEMENTS.map(([id, kind, sql]) => ({ id, sql, kind })),
  };
}

// JSON text with object keys in ascending order at every level.
const CODES = new Set([
  'tabra_resume_authorization_expired', 'tabra_resume_incompatible', 'tabra_resume_cleanup_unknown',
  'tabra_resume_incomplete', 'tabra_resume_dispatch_forbidden', 'unsupported_schema', 'protocol_error',
  'protocol_conflict', 'command_conflict', 'not_found', 'unauthorized', 'scope_denied', 'grant_expired',
  'revision_conflict', 'service_revision_conflict', 'stale_cursor', 'provider_unavailable', 'probe_unsupported',
  'storage_unavailable', 'credential_unavailable', 'resource_limit', 'cancel_pending', 'outcome_unknown',
  'internal_error', 'authentication_failed', 'endpoint_rejected', 'response_invalid', 'transport_unavailable',
  'provider_error', 'proofread_retry_unsafe', 'proofread_retry_invalid', 'proofread_retry_already_started',
  'job_unavailable', 'stale_source', 'no_format_change', 'invalid_format_target', 'tabra_invalid_candidate',
  'tabra_verification_failed',
]);

// The error object of the desktop protocol; an unknown code becomes internal_error.
export function errorObject(code, message = code, details = {}) {
  const known = CODES.has(code) ? code : 'internal_error';
  return { code: known, message: String(message).replaceAll('_', ' '), retryable: false, details };
}

export class HostError extends Error {
  constructor(code, details = {}) {
    super(code);
    this.code = code;
    this.details = details;
  }
}

export const isUuid = (text) =>
  typeof text === 'string' && /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/.test(text);

export function sha256Hex(text) {
  return createHash('sha256').update(text).digest('hex');
}

// The binding of a model profile over its service configuration.
export function serviceBinding(principal, profile, service) {
  return {
    kind: 'service',
    profileId: profile.id,
    principalId: principal,
    revision: String(profile.revision),
    modelServiceId: service.model_service_id,
    serviceConfigId: service.id,
    modelId: profile.model_id,
    mode: 'production',
    capabilities: {},
    endpointPolicyRef: MODEL_SERVICES[service.model_service_id],
    credentialRef: service.credential_ref,
    serviceRevision: String(service.revision),
  };
}

export const SYSTEM_PROMPT = 'You are a helpful assistant for personal knowledge work.';

// One model call's "model.open" payload: the conversation so far as text
// messages, then the turn's own tool calls and results, offering `tools`
// (definitions from TOOLS, in catalog order).
export function modelOpenPayload({
  runId, binding, history, turn = [], tools = [], systemPrompt = SYSTEM_PROMPT, now = nowMillis(),
}) {
  const toolDefinitions = tools;
  const messages = history
    .filter((m) => m.role === 'user' || m.role === 'assistant')
    .filter((m) => m.text.length > 0)
    .map((m) => ({ role: m.role, parts: [{ kind: 'text', text: m.text }] }))
    .concat(turn);
  const payload = {
    operationId: randomUUID(),
    invocationId: randomUUID(),
    runId,
    dispatchTicket: randomUUID(),
    binding,
    systemPrompt,
    messages,
    tools: toolDefinitions.map((tool) => tool.name),
    toolDefinitions,
    toolCatalogRevision: sha256Hex(canonicalJson(toolDefinitions)),
    deadline: now + 600_000,
  };
  payload.payloadDigest = sha256Hex(canonicalJson({ ...payload, payloadDigest: undefined }));
  return payload;
}

// The text a streamed chat-completions chunk adds.
export function chunkText(chunk) {
  const choices = chunk && Array.isArray(chunk.choices) ? chunk.choices : [];
  let text = '';
  for (const choice of choices) {
    const content = choice && choice.delta && choice.delta.content;
    if (typeof content === 'string') text += content;
  }
  return text;
}

export function liveEvent(subscriptionId, { runId, attemptId, messageId, revision, kind, payload }) {
  return {
    subscriptionId,
    kind: 'live',
    frame: { schemaVersion: EVENT_SCHEMA, runId, attemptId, messageId, revision: String(revision), kind, payload },
  };
}

export function durableEvent(subscriptionId, { conversationId, runId, seq, kind, payload, recordedAt }) {
  return {
    subscriptionId,
    kind: 'durable',
    event: {
      schemaVersion: EVENT_SCHEMA,
      eventId: randomUUID(),
      conversationId,
      runId,
      seq: String(seq),
      kind,
      payload,
      recordedAt: new Date(recordedAt).toISOString(),
    },
  };
}

export function snapshotEvent(subscriptionId, { conversationId, throughSeq, messages, runStates }) {
  return {
    subscriptionId,
    kind: 'snapshot',
    snapshot: { subscriptionId, conversationId, throughSeq: String(throughSeq), messages, activeAttempts: [], runStates },
  };
}

// ---- context sources and tools --------------------------------------------

const text = (maxLength) => ({ type: 'string', minLength: 1, maxLength });
const objectSchema = (properties, required) => ({
  type: 'object', properties, required, additionalProperties: false,
});

// The tools an agent may call, in catalog order. Context tools name a source
// of the conversation's context by its candidate id; the directory tool
// names an absolute path inside a folder granted to the conversation.
export const TOOLS = [
  {
    name: 'context_read',
    version: 'context.read@1',
    description: 'Read a document or a dataset record attached to this conversation as context.',
    schema: objectSchema({ candidateId: text(512) }, ['candidateId']),
  },
  {
    name: 'context_enumerate',
    version: 'context.enumerate@1',
    description: 'List one page of the documents of a folder or vault, or of the records of a table, '
      + 'attached to this conversation; pass the nextCursor of a page to get the next one.',
    schema: objectSchema({ candidateId: text(512), cursor: text(4096) }, ['candidateId']),
  },
  {
    name: 'context_read_object',
    version: 'context.readObject@1',
    description: 'Read one document or record that context_enumerate listed, at the revision it listed.',
    schema: objectSchema({ candidateId: text(512), objectRef: text(512), revision: text(512) },
      ['candidateId', 'objectRef', 'revision']),
  },
  {
    name: 'feed_read',
    version: 'feed.read@1',
    description: 'Read a feed item attached to this conversation, with the vaults it may be captured into.',
    schema: objectSchema({ candidateId: text(512) }, ['candidateId']),
  },
  {
    name: 'feed_refresh',
    version: 'feed.refresh@1',
    description: 'Fetch the feed that a feed item attached to this conversation came from.',
    schema: objectSchema({ candidateId: text(512) }, ['candidateId']),
  },
  {
    name: 'feed_triage',
    version: 'feed.triage@1',
    description: 'Apply a triage action (for example "save" or "unsave") to a feed item attached to this conversation.',
    schema: objectSchema({ candidateId: text(512), action: text(64) }, ['candidateId', 'action']),
  },
  {
    name: 'feed_capture',
    version: 'feed.capture@1',
    description: 'Capture a feed item attached to this conversation into a vault as a new note; '
      + 'recentId names one of the vaults that feed_read lists.',
    schema: objectSchema({ candidateId: text(512), recentId: text(512) }, ['candidateId', 'recentId']),
  },
  {
    name: 'directory_list',
    version: 'directory.list@1',
    description: 'List the entries of a directory inside a folder granted to this conversation.',
    schema: objectSchema({ path: text(4096) }, ['path']),
  },
  {
    name: 'directory_glob',
    version: 'directory.glob@1',
    description: 'Find the files under a directory inside a granted folder whose path below that directory '
      + 'matches a glob pattern ("*" and "?" within a name, "**" across folders, for example **/*.md).',
    schema: objectSchema({ path: text(4096), pattern: text(1024) }, ['path', 'pattern']),
  },
  {
    name: 'directory_grep',
    version: 'directory.grep@1',
    description: 'Search the text files under a directory inside a granted folder for lines matching a regular '
      + 'expression; answers path:line:text lines.',
    schema: objectSchema({ path: text(4096), pattern: text(1024) }, ['path', 'pattern']),
  },
  {
    name: 'file_read',
    version: 'file.read@1',
    description: 'Read a file inside a folder granted to this conversation, by its absolute path.',
    schema: objectSchema({ path: text(4096) }, ['path']),
  },
  {
    name: 'file_exists',
    version: 'file.exists@1',
    description: 'Tell whether a name is taken inside a folder granted to this conversation.',
    schema: objectSchema({ path: text(4096) }, ['path']),
  },
  {
    name: 'file_write',
    version: 'file.write@1',
    description: 'Create a new text file inside a folder granted for reading and writing, in an existing folder; '
      + 'an existing file is never replaced. The person may be asked to approve it first.',
    schema: objectSchema({ path: text(4096), content: { type: 'string', maxLength: 1_048_576 } }, ['path', 'content']),
  },
  {
    name: 'file_save',
    version: 'file.save@1',
    description: 'Save a converted document as a new file inside a folder granted for reading and writing, '
      + 'creating the folders on its way; an existing file is never replaced. The person may be asked to approve it first.',
    schema: objectSchema({ path: text(4096), content: { type: 'string', minLength: 1, maxLength: 8_388_608 } },
      ['path', 'content']),
  },
  {
    name: 'html_to_pdf',
    version: 'conversion.htmlPdf@1',
    description: 'Lay out an HTML document as a PDF and save it as a new file inside a folder granted for reading '
      + 'and writing; an existing file is never replaced. The person may be asked to approve it first.',
    schema: objectSchema({ path: text(4096), html: { type: 'string', minLength: 1, maxLength: 8_388_608 } },
      ['path', 'html']),
  },
  {
    name: 'web_search',
    version: 'web.search@1',
    description: 'Search the web; answers up to five results with their title, address and content.',
    schema: objectSchema({ query: text(4096) }, ['query']),
  },
  {
    name: 'document_task',
    version: 'tabra.documentTask@1',
    description: 'Start a document task on a document attached to this conversation: a proofread, a revision '
      + 'or a format pass, with what the person asks for. The person approves it in the window first; the '
      + 'result is reviewed and saved by the person.',
    schema: objectSchema({
      candidateId: text(512),
      kind: { type: 'string', enum: ['proofread', 'revision', 'format'] },
      request: { type: 'string', maxLength: 4000 },
    }, ['candidateId', 'kind']),
  },
  {
    name: 'craft_page',
    version: 'craft.page@1',
    description: 'Make a craft: a small web page (HTML, with optional Markdown and JSON companions) the person '
      + 'can keep in their craft library. Keep all texts together under 12,000 characters.',
    schema: objectSchema({
      title: text(200),
      html: { type: 'string', minLength: 1, maxLength: 12_000 },
      markdown: { type: 'string', maxLength: 12_000 },
      data: { type: 'string', maxLength: 12_000 },
    }, ['title', 'html']),
  },
  {
    name: 'ask_person',
    version: 'person.ask@1',
    description: 'Ask the person a question and wait for the answer: free text, or one of the options given.',
    schema: objectSchema({
      question: { type: 'string', minLength: 1, maxLength: 2000 },
      options: {
        type: 'array', maxItems: 16,
        items: objectSchema({ optionId: text(64), label: text(256) }, ['optionId', 'label']),
      },
    }, ['question']),
  },
];

// Offered beside the others, after them, when the context holds a table.
export const TABLE_TOOLS = [
  {
    name: 'context_aggregate',
    version: 'context.aggregate@1',
    description: 'Count the records of a table attached to this conversation, or sum one of its fields '
      + '(by field id); the records named in excluded are left out.',
    schema: objectSchema({
      candidateId: text(512),
      operation: { type: 'string', enum: ['count', 'sum'] },
      field: text(512),
      excluded: { type: 'array', maxItems: 4096, items: text(512) },
    }, ['candidateId', 'operation']),
  },
];

const CONTEXT_TOOLS = new Set(['context_read', 'context_enumerate', 'context_read_object']);
// The feed tools by the capability each runs in the feed application.
export const FEED_TOOLS = new Map([
  ['feed_read', 'feed.read'], ['feed_refresh', 'feed.refresh'], ['feed_triage', 'feed.triage'],
  ['feed_capture', 'feed.capture'],
]);

// The folder tools, each with the "filesystem.effect" tool it runs and
// whether it changes the folder.
export const FOLDER_TOOLS = new Map([
  ['directory_list', { toolVersion: 'list@1', writes: false }],
  ['directory_glob', { toolVersion: 'glob@1', writes: false }],
  ['directory_grep', { toolVersion: 'grep@1', writes: false }],
  ['file_read', { toolVersion: 'conversion.read@1', writes: false }],
  ['file_exists', { toolVersion: 'conversion.exists@1', writes: false }],
  ['file_write', { toolVersion: 'write@1', writes: true }],
  ['file_save', { toolVersion: 'conversion.save@1', writes: true }],
  ['html_to_pdf', { toolVersion: 'conversion.save@1', writes: true }],
]);

// The tools offered for a conversation with context sources, tables,
// feed items and task documents among them, granted folders, a configured
// search service and the craft skill in the runtime folder.
export function offeredTools({
  hasContext, hasGrants, hasTables = false, hasFeed = false, hasSearch = false, hasDocument = false, hasCraft = false,
}) {
  const offered = TOOLS.filter((tool) => {
    if (tool.name === 'craft_page') return hasCraft;
    if (CONTEXT_TOOLS.has(tool.name)) return hasContext;
    if (tool.name === 'document_task') return hasDocument;
    if (FEED_TOOLS.has(tool.name)) return hasFeed;
    if (tool.name === 'web_search') return hasSearch;
    if (tool.name === 'ask_person') return true;
    return hasGrants;
  });
  return hasTables ? [...offered, ...TABLE_TOOLS] : offered;
}

// The rootRef of a dataset record's identity: the compact JSON text of the
// dataset and table ids, as the desktop compares it byte for byte.
export function tableRootRef(publication) {
  return JSON.stringify([publication.rootRef, publication.objectRef]);
}

// The owner request a context tool makes of a published source: its
// operation and object, or the refusal the model gets instead.
export function contextRequest(name, publication, args) {
  const { kind } = publication;
  const scoped = kind === 'folder' || kind === 'vault';
  if (name === 'context_read') {
    if (kind !== 'document' && kind !== 'record') return { error: 'scope_denied' };
    return { operation: 'read' };
  }
  if (name === 'context_enumerate') {
    if (!scoped && kind !== 'table') return { error: 'scope_denied' };
    return { operation: 'enumerate', object: typeof args.cursor === 'string' ? { cursor: args.cursor } : {} };
  }
  if (name === 'context_read_object') {
    let identity;
    if (kind === 'table') {
      identity = { kind: 'record', objectRef: args.objectRef, ownerRef: 'dataset', rootRef: tableRootRef(publication) };
    } else if (scoped) {
      identity = { kind: 'document', objectRef: args.objectRef, ownerRef: 'knowledge', rootRef: publication.rootRef };
    } else {
      return { error: 'scope_denied' };
    }
    return { operation: 'readObject', object: { identity, revision: args.revision } };
  }
  if (name === 'context_aggregate') {
    if (kind !== 'table') return { error: 'scope_denied' };
    // A malformed exclusion list is refused rather than read as none.
    if (args.excluded !== undefined && !Array.isArray(args.excluded)) return { error: 'protocol_error' };
    const aggregate = { operation: args.operation, excluded: args.excluded ?? [] };
    if (typeof args.field === 'string') aggregate.field = args.field;
    return { operation: 'aggregate', object: { aggregate } };
  }
  return { error: 'not_found' };
}

// The tool calls streamed in `chunk`, merged into `calls` by their index.
// With a `bound` ({calls, argumentLimit, argumentBytes so far}), false as
// soon as the calls pass it; what passes it is not taken.
export function collectToolCalls(calls, chunk, bound = null) {
  const choices = chunk && Array.isArray(chunk.choices) ? chunk.choices : [];
  for (const choice of choices) {
    const deltas = choice && choice.delta && Array.isArray(choice.delta.tool_calls) ? choice.delta.tool_calls : [];
    for (const delta of deltas) {
      if (!delta || typeof delta !== 'object') continue;
      const index = Number.isInteger(delta.index) ? delta.index : 0;
      let call = calls.get(index);
      if (!call) {
        if (bound && calls.size >= bound.calls) return false;
        call = { id: '', name: '', arguments: '' };
        calls.set(index, call);
      }
      if (typeof delta.id === 'string') call.id = delta.id;
      const fn = delta.function && typeof delta.function === 'object' ? delta.function : {};
      if (typeof fn.name === 'string') call.name = fn.name;
      if (typeof fn.arguments === 'string') {
        if (bound) {
          bound.argumentBytes += Buffer.byteLength(fn.arguments);
          if (bound.argumentBytes > bound.argumentLimit) return false;
        }
        call.arguments += fn.arguments;
      }
    }
  }
  return true;
}

// The arguments text of a call as an object, or null when it is not one.
export function callArguments(call) {
  try {
    const value = JSON.parse(call.arguments === '' ? '{}' : call.arguments);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// The names of an absolute path, or null for a relative one or one with "..".
function pathNames(path) {
  if (typeof path !== 'string' || !path.startsWith('/') || path.includes('\0')) return null;
  const names = path.split('/').filter((name) => name !== '' && name !== '.');
  return names.includes('..') ? null : names;
}

// Whether `path` lies at or under `root`, compared name by name (a sibling
// whose name only begins with the root's last name is outside).
export function insideRoot(root, path) {
  const rootNames = pathNames(root);
  const names = pathNames(path);
  if (!rootNames || !names || names.length < rootNames.length) return false;
  return rootNames.every((name, i) => names[i] === name);
}

// The candidate a published source is offered to the UI as: its id names
// the publication and the activation it was published under.
export function sourceCandidate(publication, activation) {
  const digest = sha256Hex(canonicalJson({ activation, publication }));
  return {
    ownerRef: publication.surface,
    rootRef: publication.rootRef,
    objectRef: publication.objectRef,
    kind: publication.kind,
    candidateId: `source:${digest.slice(0, 32)}`,
    handleRef: `source:${digest.slice(0, 32)}`,
    sourceRevision: digest,
    title: publication.title,
    origin: publication.origin === 'explicit' ? 'explicit' : 'automatic',
    paneRef: publication.paneRef,
  };
}

// The system prompt of a turn, naming the context and the granted folders.
export function turnPrompt(candidates, grants) {
  const lines = [SYSTEM_PROMPT];
  if (candidates.length > 0) {
    lines.push('', 'Context attached to this conversation:');
    for (const c of candidates) lines.push(`- candidateId ${c.candidateId}: ${c.kind} "${c.title}"`);
  }
  if (grants.length > 0) {
    lines.push('', 'Folders granted to this conversation:');
    for (const g of grants) lines.push(`- ${g.canonicalRoot} (${g.mode})`);
  }
  return lines.join('\n');
}

// A document's bytes as text when they are UTF-8 text; a PDF or another
// binary file is none (read as UTF-8 it would hand the model noise).
function bytesText(binary) {
  if (!binary || !Array.isArray(binary.bytes)) return null;
  try {
    return { name: binary.name, text: new TextDecoder('utf-8', { fatal: true }).decode(Buffer.from(binary.bytes)) };
  } catch {
    return null;
  }
}

// The text of a dataset record read: its segments' texts, one a line.
function segmentsText(value) {
  if (!value || !Array.isArray(value.segments)) return null;
  return value.segments.filter((s) => s && typeof s.text === 'string').map((s) => s.text).join('\n');
}

// What the model is told of an owner's answer to a context tool; `kind` is
// the source's, `title` its published title, `shownText` the text the UI
// published with it (a PDF's extracted text), read when the owner's bytes
// are not text.
// What a context read gives the model; "revision" left out when the owner
// named none.
const CONTEXT_READ = recordTable(['name', 'text', 'complete', 'revision']);
const contextRead = (name, text, value) => buildRecord(CONTEXT_READ, { name, text, complete: value.complete === true,
  revision: typeof value.sourceRevision === 'string' ? value.sourceRevision : undefined });

export function contextOutput(tool, value, kind = 'document', title = '', shownText = '') {
  if (tool === 'context_enumerate') {
    const objects = value && Array.isArray(value.objects) ? value.objects : [];
    const items = objects.map((o) => ({
      objectRef: o.identity ? o.identity.objectRef : null, title: o.title, revision: o.revision,
    }));
    return {
      [kind === 'table' ? 'records' : 'documents']: items,
      nextCursor: value && typeof value.nextCursor === 'string' ? value.nextCursor : null,
      truncated: Boolean(value && value.truncated),
    };
  }
  if (tool === 'context_aggregate') {
    if (!value || typeof value.value !== 'number') return { error: 'source_unavailable' };
    return { rows: value.rows, numericRows: value.numericRows, value: value.value, revision: value.revision };
  }
  if (kind === 'record' || kind === 'table') {
    // A record source reads as {complete, text}; a record of a table as the
    // record read with its segments and revision.
    const text = typeof value?.text === 'string' ? value.text : segmentsText(value);
    if (text === null) return { error: 'source_unavailable' };
    return contextRead(title, text, value);
  }
  let read = bytesText(value && value.binary);
  if (!read && value && value.binary && typeof shownText === 'string' && shownText !== '') {
    read = { name: value.binary.name ?? title, text: shownText };
  }
  if (!read) return { error: value && value.binary ? 'source_text_unavailable' : 'source_unavailable' };
  return contextRead(read.name, read.text, value);
}
