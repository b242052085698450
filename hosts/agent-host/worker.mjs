// The agent's own logic, free of processes and pipes: the storage schema and
// statements it registers with the native host, the error objects of the
// desktop protocol, the model binding and "model.open" payload of one turn,
// and the events a turn produces for the UI.
import { createHash, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';

export const DESKTOP_PROTOCOL = 'runvale-desktop/v1';
export const NATIVE_PROTOCOL = 'runvale-native/v2';
export const BUILD_VERSION = '0.1.0';
export const EVENT_SCHEMA = 'runvale/v1';
export const SCHEMA_VERSION = 1;

// Model services the native host can route, with their endpoint policies.
export const MODEL_SERVICES = {
  deepseek: 'deepseek-official-v1',
  aliyun: 'aliyun-official-v1',
  openai: 'openai-official-v1',
  openrouter: 'openrouter-official-v1',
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
    'INSERT OR IGNORE INTO conversations(id, title, revision, created_at, updated_at) VALUES(?1, \'\', 1, ?2, ?2)'],
  ['conversation.get', 'query', 'SELECT id, title, revision, updated_at FROM conversations WHERE id = ?1'],
  ['conversation.list', 'query',
    'SELECT id, title, revision, updated_at FROM conversations WHERE title LIKE ?1 ORDER BY updated_at DESC, id LIMIT ?2'],
  ['conversation.rename', 'execute',
    'UPDATE conversations SET title = ?2, revision = revision + 1, updated_at = ?4 WHERE id = ?1 AND revision = ?3'],
  ['conversation.touch', 'execute', 'UPDATE conversations SET updated_at = ?2 WHERE id = ?1'],
  ['conversation.delete', 'execute', 'DELETE FROM conversations WHERE id = ?1'],
  ['message.insert', 'execute',
    'INSERT INTO messages(conversation_id, seq, message_id, role, text, run_id, recorded_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)'],
  ['message.list', 'query',
    'SELECT seq, message_id, role, text, run_id, recorded_at FROM messages WHERE conversation_id = ?1 ORDER BY seq'],
  ['message.last', 'query', 'SELECT MAX(seq) AS seq FROM messages WHERE conversation_id = ?1'],
  ['message.deleteAll', 'execute', 'DELETE FROM messages WHERE conversation_id = ?1'],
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
];

export function bootstrapPayload() {
  return {
    schemaVersion: SCHEMA_VERSION,
    schema: SCHEMA,
    statements: STATEMENTS.map(([id, kind, sql]) => ({ id, sql, kind })),
  };
}

// JSON text with object keys in ascending order at every level.
export function sortedJson(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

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

// One turn's "model.open" payload: the conversation so far as text messages.
export function modelOpenPayload({ runId, binding, history, now = Date.now() }) {
  const toolDefinitions = [];
  const messages = history
    .filter((m) => m.role === 'user' || m.role === 'assistant')
    .filter((m) => m.text.length > 0)
    .map((m) => ({ role: m.role, parts: [{ kind: 'text', text: m.text }] }));
  const payload = {
    operationId: randomUUID(),
    invocationId: randomUUID(),
    runId,
    dispatchTicket: randomUUID(),
    binding,
    systemPrompt: SYSTEM_PROMPT,
    messages,
    tools: [],
    toolDefinitions,
    toolCatalogRevision: sha256Hex(JSON.stringify(toolDefinitions)),
    deadline: now + 600_000,
  };
  payload.payloadDigest = sha256Hex(sortedJson({ ...payload, payloadDigest: undefined }));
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
