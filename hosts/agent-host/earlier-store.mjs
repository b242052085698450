// The store of the earlier schema version (1), kept at `<db-root>/agent-host`
// by earlier builds: on the first start of a store of this version its
// conversations, messages, model services and profiles are copied in, once.
// The earlier files stay as they are; another build may still use them.
//
// The native host opens a store only with the very registration that made
// it, so the earlier one is frozen here, byte for byte, and read through a
// native host of its own.
import { existsSync } from 'node:fs';
import { join } from 'node:path';

import { nowMillis } from './clock.mjs';
import { openNativeHost } from './protocol.mjs';
import { HostError } from './worker.mjs';

const DATABASE_FILE = 'runvale.sqlite3';
export const IMPORT_SOURCE = 'agent-host/v1';
// At most this many statements go into one storage transaction.
const BATCH_STATEMENTS = 255;
const ALL_ROWS = Number.MAX_SAFE_INTEGER;
const FOREIGN = new Set(['protocol_conflict', 'unsupported_schema']);

export const EARLIER_REGISTRATION = {
  schemaVersion: 1,
  schema: [
    'CREATE TABLE IF NOT EXISTS conversations(id TEXT PRIMARY KEY, title TEXT NOT NULL, revision INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)',
    'CREATE TABLE IF NOT EXISTS messages(conversation_id TEXT NOT NULL, seq INTEGER NOT NULL, message_id TEXT NOT NULL, role TEXT NOT NULL, text TEXT NOT NULL, run_id TEXT NOT NULL, recorded_at INTEGER NOT NULL, PRIMARY KEY(conversation_id, seq))',
    'CREATE TABLE IF NOT EXISTS service_configs(id TEXT PRIMARY KEY, model_service_id TEXT NOT NULL, credential_ref TEXT NOT NULL, revision INTEGER NOT NULL, enabled INTEGER NOT NULL)',
    'CREATE TABLE IF NOT EXISTS model_profiles(id TEXT PRIMARY KEY, service_config_id TEXT NOT NULL, model_id TEXT NOT NULL, mode TEXT NOT NULL, revision INTEGER NOT NULL, lifecycle TEXT NOT NULL)',
  ],
  statements: [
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
  ].map(([id, kind, sql]) => ({ id, sql, kind })),
};

// Every row to copy, as [statementId, params] pairs of this version's import statements.
async function earlierRows(earlier) {
  const rows = [];
  for (const service of await earlier.query('service.list')) {
    const [full] = await earlier.query('service.get', [service.id]);
    if (!full) continue;
    rows.push(['service.import', [full.id, full.model_service_id, full.credential_ref, full.revision, full.enabled]]);
  }
  for (const p of await earlier.query('profile.list')) {
    rows.push(['profile.import', [p.id, p.service_config_id, p.model_id, p.mode, p.revision, p.lifecycle]]);
  }
  for (const c of await earlier.query('conversation.list', ['%', ALL_ROWS])) {
    const messages = await earlier.query('message.list', [c.id]);
    // The earlier reads do not give the creation time: a conversation
    // began no later than its first message and its last change.
    const createdAt = messages.reduce((least, m) => Math.min(least, m.recorded_at), c.updated_at);
    rows.push(['conversation.import', [c.id, c.title, c.revision, createdAt, c.updated_at]]);
    for (const m of messages) {
      rows.push(['message.import', [c.id, m.seq, m.message_id, m.role, m.text, m.run_id, m.recorded_at]]);
    }
  }
  return rows;
}

// Copies the earlier store under `earlierRoot` into `host`'s store unless
// that store recorded it before. The rows go in by their own keys, replacing
// their copies: a start that died midway leaves no record, and the next one
// copies the same rows again before anything is served. The record goes in
// the last transaction, with the last rows.
export async function importEarlierStore(host, { program, earlierRoot, now = nowMillis() }) {
  if ((await host.query('import.get', [IMPORT_SOURCE])).length > 0) return;
  let rows = [];
  if (existsSync(join(earlierRoot, DATABASE_FILE))) {
    let earlier;
    try {
      earlier = await openNativeHost(program, earlierRoot, EARLIER_REGISTRATION);
      rows = await earlierRows(earlier);
    } catch (error) {
      const code = error.code ?? 'internal_error';
      process.stderr.write(`agent-host: the earlier store could not be read (${code})\n`);
      // A store of another registration will never open here; anything else may pass on the next start.
      if (!FOREIGN.has(code)) throw new HostError('storage_unavailable');
      rows = [];
    } finally {
      if (earlier) earlier.close();
    }
  }
  const statements = rows.map(([id, params]) => [id, params, 1]);
  statements.push(['import.record', [IMPORT_SOURCE, now], 1]);
  try {
    for (let start = 0; start < statements.length; start += BATCH_STATEMENTS) {
      await host.batch(statements.slice(start, start + BATCH_STATEMENTS));
    }
  } catch (error) {
    // A host beside this one may have copied and recorded it first.
    if ((await host.query('import.get', [IMPORT_SOURCE])).length > 0) return;
    throw error;
  }
}
