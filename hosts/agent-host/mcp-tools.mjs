// The tools of the person's own MCP servers, offered to the model beside
// this host's tools. The extension runtime keeps the saved servers and their
// tools; a call goes to it through the desktop, which runs it once in the
// native host's sandbox. A tool whose schema the native host would refuse,
// or that would take the catalog past its bounds, is left out, so one odd
// server never stops a turn.
import { randomUUID } from 'node:crypto';

import { desktopRequest } from './protocol.mjs';
import { isRecord, recordTable, required } from './records.mjs';
import { HostError, sha256Hex } from './worker.mjs';

// The desktop's run of a call ends within 65 s and its clean-up.
export const MCP_CALL_MS = 80_000;
const LIST_MS = 10_000;
const CATALOG_LIMIT = 256;
const CATALOG_BYTES = 4_194_304;
const PROPERTIES_LIMIT = 4096;
const SCHEMA_BYTES = 32_768;
const SCHEMA_VALUES = 8192;
const SCHEMA_DEPTH = 32;
const DESCRIPTION_BYTES = 1024;
const NAME_CHARS = 64;
// A server the desktop lists with the tools it last knew, and a tool its
// worker lists.
const LISTED_SERVER = recordTable([...required('string', 'connectorId'), ...required('array', 'tools')]);
const LISTED_TOOL = recordTable(required('string', 'name'));

const KEYWORDS = new Set(['$schema', '$id', '$comment', '$anchor', '$dynamicAnchor', '$ref', '$dynamicRef',
  '$recursiveRef', '$recursiveAnchor', '$defs', 'definitions', 'type', 'title', 'description', 'default', 'examples',
  'deprecated', 'readOnly', 'writeOnly', 'enum', 'const', 'multipleOf', 'maximum', 'exclusiveMaximum', 'minimum',
  'exclusiveMinimum', 'maxLength', 'minLength', 'pattern', 'format', 'contentEncoding', 'contentMediaType',
  'contentSchema', 'items', 'prefixItems', 'additionalItems', 'contains', 'minContains', 'maxContains', 'maxItems',
  'minItems', 'uniqueItems', 'properties', 'patternProperties', 'additionalProperties', 'unevaluatedProperties',
  'propertyNames', 'required', 'dependentRequired', 'dependentSchemas', 'dependencies', 'maxProperties',
  'minProperties', 'allOf', 'anyOf', 'oneOf', 'not', 'if', 'then', 'else', 'unevaluatedItems']);
const ONE_SCHEMA = new Set(['not', 'if', 'then', 'else', 'contains', 'propertyNames', 'contentSchema',
  'additionalItems', 'additionalProperties', 'unevaluatedItems', 'unevaluatedProperties']);
const SCHEMA_LISTS = new Set(['allOf', 'anyOf', 'oneOf', 'prefixItems']);
const SCHEMA_MAPS = new Set(['$defs', 'definitions', 'dependentSchemas', 'patternProperties']);
const REFERENCES = new Set(['$ref', '$dynamicRef', '$recursiveRef']);

const isObject = (value) => Boolean(value) && typeof value === 'object' && !Array.isArray(value);

// Values visited from the root at depth 1, and whether references stay in
// the document; false when the value is past the bounds or unsafe.
function dataFits(root) {
  let values = 0;
  const visit = (value, depth) => {
    values += 1;
    if (values > SCHEMA_VALUES || depth > SCHEMA_DEPTH) return false;
    if (Array.isArray(value)) return value.every((v) => visit(v, depth + 1));
    if (!isObject(value)) return true;
    for (const [key, v] of Object.entries(value)) {
      if (key === '$async') return false;
      if (REFERENCES.has(key) && (typeof v !== 'string' || !v.startsWith('#'))) return false;
      if (!visit(v, depth + 1)) return false;
    }
    return true;
  };
  return visit(root, 1);
}

// The properties the schema declares, or -1 when a keyword or subschema
// is one the native host refuses.
function definitionProperties(schema) {
  if (schema === true || schema === false) return 0;
  if (!isObject(schema)) return -1;
  let count = 0;
  const add = (n) => {
    if (n < 0 || count < 0) count = -1;
    else count += n;
  };
  for (const [key, value] of Object.entries(schema)) {
    if (!KEYWORDS.has(key)) return -1;
    if (ONE_SCHEMA.has(key)) add(definitionProperties(value));
    else if (key === 'items') add(Array.isArray(value) ? listProperties(value) : definitionProperties(value));
    else if (SCHEMA_LISTS.has(key)) add(Array.isArray(value) ? listProperties(value) : -1);
    else if (SCHEMA_MAPS.has(key)) add(isObject(value) ? listProperties(Object.values(value)) : -1);
    else if (key === 'properties') {
      if (!isObject(value)) return -1;
      const names = Object.keys(value);
      if (names.some((n) => Buffer.byteLength(n) === 0 || Buffer.byteLength(n) > 128)) return -1;
      add(names.length);
      add(listProperties(Object.values(value)));
    } else if (key === 'dependencies' && isObject(value)) {
      add(listProperties(Object.values(value).filter((v) => !Array.isArray(v))));
    }
    if (count < 0) return -1;
  }
  return count;
}

function listProperties(schemas) {
  let count = 0;
  for (const schema of schemas) {
    const n = definitionProperties(schema);
    if (n < 0) return -1;
    count += n;
  }
  return count;
}

// The properties an MCP tool's schema adds to the catalog, or -1 when the
// native host would refuse the schema.
export function mcpSchemaProperties(schema) {
  if (!isObject(schema) || schema.type !== 'object') return -1;
  if (Buffer.byteLength(JSON.stringify(schema)) > SCHEMA_BYTES || !dataFits(schema)) return -1;
  return definitionProperties(schema);
}

// The properties a subset schema of this host's own tools declares.
function subsetProperties(schema) {
  if (!isObject(schema)) return 0;
  const own = isObject(schema.properties) ? Object.keys(schema.properties).length : 0;
  const nested = isObject(schema.properties) ? Object.values(schema.properties).map(subsetProperties) : [];
  return own + nested.reduce((a, b) => a + b, 0) + subsetProperties(schema.items);
}

function clipBytes(text, bytes) {
  let out = text;
  while (Buffer.byteLength(out) > bytes) out = out.slice(0, -1);
  return out;
}

// A model-facing name of the tool: "mcp_", the server's key, then the
// tool's own name in the characters every provider takes.
function toolName(serverKey, name) {
  const plain = name.replace(/[^A-Za-z0-9_-]/g, '_');
  const head = `mcp_${serverKey.slice(0, 8)}_`;
  if (head.length + plain.length <= NAME_CHARS) return head + plain;
  return `${head}${plain.slice(0, NAME_CHARS - head.length - 9)}_${sha256Hex(name).slice(0, 8)}`;
}

// The key of a saved server in its tools' versions and its connector id
// ("user.mcp.<key>.connector"): 16 hexadecimal digits of its id's digest.
const serverKeyOf = (connectorId) => sha256Hex(connectorId).slice(0, 16);

function userMcp(operation, input, options = {}) {
  return desktopRequest('veskoRequest', { operation: 'user-mcp', payload: { request: { operation, input } } },
    { mode: 'diagnostic', ...options });
}

// The saved servers' tools as catalog entries after `ownTools`, within the
// catalog's bounds: { definitions, calls } where `calls` maps a tool name to
// the server tool it stands for. No server reachable means no such tools.
export async function mcpCatalog(ownTools, signal) {
  const definitions = [];
  const calls = new Map();
  let servers;
  try {
    servers = (await userMcp('user-mcp.info', {}, { timeoutMs: LIST_MS, signal }))?.servers;
  } catch {
    return { definitions, calls };
  }
  if (!Array.isArray(servers)) return { definitions, calls };
  let properties = ownTools.reduce((n, t) => n + subsetProperties(t.schema), 0);
  let bytes = Buffer.byteLength(JSON.stringify(ownTools));
  const names = new Set(ownTools.map((t) => t.name));
  for (const server of servers) {
    if (!isRecord(LISTED_SERVER, server) || server.tools.length === 0) continue;
    // A server signed out of would only answer that it needs signing in again.
    if (server.auth === 'oauth' && server.signedIn !== true) continue;
    let listed;
    try {
      listed = await userMcp('user-mcp.tools', { connectorId: server.connectorId }, { timeoutMs: LIST_MS, signal });
    } catch {
      continue;
    }
    const serverKey = serverKeyOf(server.connectorId);
    for (const tool of Array.isArray(listed?.tools) ? listed.tools : []) {
      if (ownTools.length + definitions.length >= CATALOG_LIMIT) return { definitions, calls };
      if (!isRecord(LISTED_TOOL, tool) || tool.name === '') continue;
      const added = mcpSchemaProperties(tool.schema);
      if (added < 0 || properties + added > PROPERTIES_LIMIT) continue;
      const name = toolName(serverKey, tool.name);
      if (names.has(name)) continue;
      const description = clipBytes(`${server.name ?? 'MCP'}: ${typeof tool.description === 'string' ? tool.description : ''}`,
        DESCRIPTION_BYTES);
      const definition = {
        name, version: `user.mcp.${serverKey}.${sha256Hex(tool.name).slice(0, 16)}@1`, description,
        schema: tool.schema,
      };
      const size = Buffer.byteLength(JSON.stringify(definition)) + 1;
      if (bytes + size > CATALOG_BYTES) continue;
      bytes += size;
      properties += added;
      names.add(name);
      definitions.push(definition);
      calls.set(name, { connectorId: server.connectorId, tool: tool.name, readOnly: tool.readOnly === true });
    }
  }
  return { definitions, calls };
}

// What the model reads of a tool's result: its text parts joined, and its
// structured content when the server gave one.
function callOutput(answer) {
  if (!answer || typeof answer !== 'object') return { error: 'response_invalid' };
  if (answer.ok !== true) return { error: typeof answer.error === 'string' ? answer.error : 'USER_MCP_CONNECTION_FAILED' };
  const result = answer.result && typeof answer.result === 'object' ? answer.result : {};
  const parts = Array.isArray(result.content) ? result.content : [];
  const output = {
    text: parts.filter((p) => p && p.type === 'text' && typeof p.text === 'string').map((p) => p.text).join('\n'),
    isError: result.isError === true,
  };
  if (parts.some((p) => p && p.type !== 'text')) output.otherParts = parts.filter((p) => p && p.type !== 'text').length;
  if (result.structuredContent !== undefined) output.structured = result.structuredContent;
  return output;
}

// One call of a server's tool; a cancelled or timed-out call is cancelled at
// the desktop too, which stops the server's run.
export async function callMcpTool(entry, args, signal) {
  const operationId = randomUUID();
  // best effort: the call's own wait ends with the abort; a missed cancel finds the run ended.
  const cancel = () => setImmediate(() => userMcp('user-mcp.cancel', { operationId }).catch(() => {}));
  signal.addEventListener('abort', cancel, { once: true });
  try {
    const answer = await userMcp('user-mcp.call', {
      operationId, connectorId: entry.connectorId, tool: entry.tool, arguments: args,
    }, { timeoutMs: MCP_CALL_MS, signal });
    return callOutput(answer);
  } catch (error) {
    if (error instanceof HostError && error.code === 'outcome_unknown') cancel();
    throw error;
  } finally {
    signal.removeEventListener('abort', cancel);
  }
}

// Removes the saved server a user MCP connector id names; false when none does.
export async function deleteMcpServer(connectorId) {
  const key = connectorId.slice('user.mcp.'.length, -'.connector'.length).toLowerCase();
  const { servers } = await userMcp('user-mcp.info', {}) ?? {};
  const server = Array.isArray(servers) ? servers.find((s) => s && typeof s.connectorId === 'string'
    && serverKeyOf(s.connectorId) === key) : undefined;
  if (!server) return false;
  const removed = await userMcp('user-mcp.discard', { connectorId: server.connectorId });
  return removed?.discarded === true;
}

// A key staged for a user MCP server (its credential connector id), committed
// to the server's owner, which keeps only the key's handle.
export function commitMcpKey(connectorId, expectedRevision, receipt) {
  return userMcp('user-mcp.credential', {
    connectorId, expectedRevision, credentialRef: receipt.credentialRef, stageId: receipt.stageId,
  });
}

export async function lookupMcpKey(receipt) {
  const found = await userMcp('user-mcp.credentialLookup', { stageId: receipt.stageId, credentialRef: receipt.credentialRef });
  return found && found.committed === true ? found.configuration : null;
}
