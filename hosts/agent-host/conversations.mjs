// Conversations and their messages, kept in the native host's storage, and
// the subscriptions through which the UI follows them: one conversation's
// events, or the list of conversations as it changes.
import { randomUUID } from 'node:crypto';

import { nowMillis } from './clock.mjs';
import { DESKTOP_MESSAGES_BYTES, NATIVE_LINE_LIMIT, requireText, writeLine } from './protocol.mjs';
import { HostError } from './worker.mjs';

const PAGE_LIMIT = 100;
const DIRECTORY_KEY = 'conversation.directory';
const RATINGS = new Set(['up', 'down']);

// subscriptionId -> conversationId, or null for a subscription to the list.
const subscriptions = new Map();
// What a new subscription is told before its snapshot is written, kept to
// follow it: subscriptionId -> events, in order.
const held = new Map();

export function subscribersOf(conversationId) {
  return [...subscriptions].filter(([, id]) => id === conversationId).map(([sid]) => sid);
}

export function broadcast(conversationId, build) {
  for (const subscriptionId of subscribersOf(conversationId)) {
    const event = build(subscriptionId);
    const waiting = held.get(subscriptionId);
    if (waiting) waiting.push(event);
    else writeLine({ event });
  }
}

export async function conversation(host, conversationId) {
  const rows = await host.query('conversation.get', [conversationId]);
  if (rows.length === 0) throw new HostError('not_found');
  return rows[0];
}

// The whole history, which may be longer than one plain answer line holds.
export function history(host, conversationId) {
  return host.largeQuery('message.list', [conversationId]);
}

const NEWEST_PAGE = 64;

// The newest messages after seq `afterSeq`, oldest first, read back page by
// page until `measure` (bytes a row counts) passes `budget`; the newest is
// always there. A conversation of any length is read this way in bounded
// pieces, where what it is read for needs only its latest part.
export async function newestMessages(host, conversationId, { budget, measure, afterSeq = 0 }) {
  const taken = [];
  let used = 0;
  for (let before = Number.MAX_SAFE_INTEGER; ;) {
    const rows = await host.largeQuery('message.page', [conversationId, before, NEWEST_PAGE]);
    for (const row of rows) {
      if (row.seq <= afterSeq) return taken.reverse();
      used += measure(row);
      if (used > budget && taken.length > 0) return taken.reverse();
      taken.push(row);
    }
    if (rows.length < NEWEST_PAGE) return taken.reverse();
    before = rows[rows.length - 1].seq;
  }
}

// The newest of `records` (oldest first) whose JSON fits one line to the
// desktop, the newest always.
function newestThatFit(records) {
  let used = 0;
  let from = records.length;
  while (from > 0) {
    used += Buffer.byteLength(JSON.stringify(records[from - 1])) + 1;
    if (used > DESKTOP_MESSAGES_BYTES && from < records.length) break;
    from -= 1;
  }
  return records.slice(from);
}

export const conversationRecord = (row) => ({
  conversationId: row.id, title: row.title, revision: String(row.revision), createdAt: row.created_at,
  updatedAt: row.updated_at, kind: row.kind, parentConversationId: row.parent_id ?? null,
});

// A tool step is stored as its completion's JSON: the record names the
// tool as its text and carries the step itself.
export const messageRecord = (row) => {
  const record = {
    seq: String(row.seq), messageId: row.message_id, role: row.role, text: row.text, runId: row.run_id,
    recordedAt: row.recorded_at, rating: row.rating ?? null,
  };
  if (row.role !== 'tool') return record;
  let tool = null;
  try { tool = JSON.parse(row.text); } catch { /* shown by its role alone */ }
  return { ...record, text: typeof tool?.toolName === 'string' ? tool.toolName : '', tool };
};

// The revision of the list of conversations: it grows with every change of
// one of them, across restarts, so a list subscriber knows what it missed.
let directoryRevision = null;

async function currentDirectoryRevision(host) {
  if (directoryRevision === null) {
    const [row] = await host.query('preference.get', [DIRECTORY_KEY]);
    // Two first requests may both insert; the loser's batch fails and it reads again.
    if (!row) await host.batch([['preference.insert', [DIRECTORY_KEY, ''], 1]]).catch(() => {});
    directoryRevision = row ? row.revision : 1;
  }
  return directoryRevision;
}

// Tells the list subscribers that `conversationId` changed (or went); runs
// after the change's own batch, which carries the directory's bump.
async function announce(host, conversationId, revision) {
  const directory = await currentDirectoryRevision(host);
  for (const [subscriptionId, id] of subscriptions) {
    if (id !== null) continue;
    writeLine({
      event: {
        subscriptionId, kind: 'conversationMetadataChanged', conversationId,
        revision: String(revision), directoryRevision: String(directory),
      },
    });
  }
}

// Runs `statements` with the directory's bump in the same transaction, then
// tells the list subscribers.
async function changeDirectory(host, conversationId, revision, statements) {
  await currentDirectoryRevision(host);
  await host.batch([...statements, ['preference.bump', [DIRECTORY_KEY], 1]]);
  directoryRevision += 1;
  await announce(host, conversationId, revision);
}

export async function createConversation(host, { conversationId, commandId = null, parentId = null,
  kind = 'chat', title = '' }) {
  const now = nowMillis();
  await changeDirectory(host, conversationId, 1, [
    ['conversation.insert', [conversationId, title, now, commandId, parentId, kind], 1],
  ]);
}

// Appends to one conversation run one after another, so no two take the same seq.
const appending = new Map(); // conversationId -> the last append's promise

export function appendMessage(host, conversationId, message, also = []) {
  return appendMessages(host, conversationId, [message], also);
}

// Several messages in one transaction, in order; `also` are statements
// written in the same transaction.
export function appendMessages(host, conversationId, messages, also = []) {
  const previous = appending.get(conversationId) ?? Promise.resolve();
  // The earlier append's failure went to its own caller; this one only waits its turn.
  const next = previous.catch(() => {}).then(() => appendNow(host, conversationId, messages, also));
  appending.set(conversationId, next);
  const forget = () => { if (appending.get(conversationId) === next) appending.delete(conversationId); };
  next.then(forget, forget);
  return next;
}

// A batch holds at most this many statements, and its line at most what
// the native host reads less room for the envelope; a longer append goes
// in several batches, each with the directory's bump and the touch.
const BATCH_STATEMENTS = 256;
const BATCH_BYTES = NATIVE_LINE_LIMIT - 65_536;
// A batch's own statements beside the messages: the touch and the bump.
const BATCH_OVERHEAD = 2;

// The statements of `messages` from seq `first`, cut into batches that fit;
// `also` goes with the first.
function appendBatches(conversationId, messages, also, first, now) {
  const batches = [];
  let current = { statements: [...also], bytes: Buffer.byteLength(JSON.stringify(also)), messages: 0 };
  messages.forEach(({ messageId, role, text, runId }, i) => {
    const statement = ['message.insert', [conversationId, first + i, messageId, role, text, runId, now], 1];
    const bytes = Buffer.byteLength(JSON.stringify(statement)) + 64;
    if (current.messages > 0 && (current.statements.length + 1 + BATCH_OVERHEAD > BATCH_STATEMENTS
      || current.bytes + bytes > BATCH_BYTES)) {
      batches.push(current);
      current = { statements: [], bytes: 0, messages: 0 };
    }
    current.statements.push(statement);
    current.bytes += bytes;
    current.messages += 1;
  });
  batches.push(current);
  return batches;
}

// Writes the batches in order. A failure tells how many of the messages
// were already stored (`error.written`), so a caller tries only the rest.
async function appendNow(host, conversationId, messages, also) {
  const [[last], row] = await Promise.all([host.query('message.last', [conversationId]),
    conversation(host, conversationId)]);
  const first = (last && last.seq ? last.seq : 0) + 1;
  const now = nowMillis();
  let written = 0;
  for (const batch of appendBatches(conversationId, messages, also, first, now)) {
    try {
      await changeDirectory(host, conversationId, row.revision, [
        ...batch.statements, ['conversation.touch', [conversationId, now], 1]]);
    } catch (error) {
      if (error && typeof error === 'object') error.written = written;
      throw error;
    }
    written += batch.messages;
  }
  return { seq: first + messages.length - 1, recordedAt: now };
}

// Everything a deleted conversation leaves behind goes with it in one
// transaction; the counts make the batch refuse a message written meanwhile.
async function deleteStored(host, conversationId, revision) {
  for (let attempt = 0; ; attempt += 1) {
    const [{ n: messages }] = await host.query('message.count', [conversationId]);
    const [{ n: contexts }] = await host.query('messageContext.count', [conversationId]);
    const summary = (await host.query('summary.get', [conversationId])).length;
    const context = (await host.query('context.get', [conversationId])).length;
    try {
      await changeDirectory(host, conversationId, revision + 1, [
        ['message.deleteAll', [conversationId], messages],
        ['messageContext.deleteAll', [conversationId], contexts],
        ['summary.delete', [conversationId], summary],
        ['context.delete', [conversationId], context],
        ['conversation.delete', [conversationId], 1],
      ]);
      return;
    } catch (error) {
      if (attempt === 2 || !(error instanceof HostError) || error.code !== 'revision_conflict') throw error;
    }
  }
}

// Hooks the other modules register to forget a deleted conversation.
const forgetters = [];
export function onConversationDeleted(forget) {
  forgetters.push(forget);
}

export function conversationMethods() {
  return {
    createConversation: async (input, host) => {
      const id = requireText(input, 'conversationId');
      const rows = await host.query('conversation.get', [id]);
      if (rows.length === 0) {
        // A concurrent create of the same id leaves one row either way.
        await createConversation(host, { conversationId: id, commandId: input.commandId ?? null }).catch(() => {});
      }
      return conversationRecord(await conversation(host, id));
    },
    // The command names the conversation: its id, or the command that created it.
    deleteConversation: async (input, host) => {
      const commandId = requireText(input, 'commandId');
      let [row] = await host.query('conversation.get', [commandId]);
      if (!row) {
        const [created] = await host.query('conversation.byCommand', [commandId]);
        if (created) [row] = await host.query('conversation.get', [created.id]);
      }
      if (!row) throw new HostError('not_found');
      for (const forget of forgetters) await forget(row.id, host);
      await deleteStored(host, row.id, row.revision);
      for (const [subscriptionId, id] of subscriptions) if (id === row.id) subscriptions.delete(subscriptionId);
      return { deleted: true, conversationId: row.id };
    },
    listConversations: async (input, host) => {
      const limit = input && Number.isInteger(input.limit) ? Math.min(Math.max(input.limit, 1), PAGE_LIMIT) : 50;
      const query = input && typeof input.query === 'string' ? input.query : '';
      const offset = input && typeof input.cursor === 'string' && /^(0|[1-9][0-9]{0,8})$/.test(input.cursor)
        ? Number(input.cursor) : 0;
      if (input && input.cursor !== undefined && offset === 0 && input.cursor !== '0') throw new HostError('stale_cursor');
      const pattern = `%${query.replace(/[\\%_]/g, (c) => `\\${c}`)}%`;
      const rows = await host.query('conversation.list', [pattern, limit + 1, offset]);
      const more = rows.length > limit;
      return {
        conversations: rows.slice(0, limit).map(conversationRecord),
        cursor: more ? String(offset + limit) : null,
      };
    },
    renameConversation: async (input, host) => {
      const id = requireText(input, 'conversationId');
      const row = await conversation(host, id);
      if (typeof input.title !== 'string') throw new HostError('protocol_error');
      if (String(row.revision) !== input.expectedRevision) throw new HostError('revision_conflict');
      await changeDirectory(host, id, row.revision + 1, [
        ['conversation.rename', [id, input.title, row.revision, nowMillis()], 1],
      ]).catch((error) => {
        throw error instanceof HostError && error.code !== 'revision_conflict' ? error : new HostError('revision_conflict');
      });
      return conversationRecord(await conversation(host, id));
    },
    // The last `limit` messages before `beforeSeq` (or the newest), oldest first.
    readHistory: async (input, host) => {
      const id = requireText(input, 'conversationId');
      await conversation(host, id);
      const limit = Number.isInteger(input.limit) ? Math.min(Math.max(input.limit, 1), PAGE_LIMIT) : 50;
      const before = typeof input.beforeSeq === 'string' && /^[0-9]{1,15}$/.test(input.beforeSeq)
        ? Number(input.beforeSeq) : Number.MAX_SAFE_INTEGER;
      const rows = await host.largeQuery('message.page', [id, before, limit + 1]);
      // A page of long answers gives what fits its reply; the rest is the next page.
      const messages = newestThatFit(rows.slice(0, limit).reverse().map(messageRecord));
      const more = rows.length > messages.length;
      return {
        conversationId: id,
        messages,
        hasMore: more,
        nextBeforeSeq: more && messages.length > 0 ? messages[0].seq : null,
      };
    },
    rateMessage: async (input, host) => {
      const id = requireText(input, 'conversationId');
      const messageId = requireText(input, 'messageId');
      if (input.rating !== null && !RATINGS.has(input.rating)) throw new HostError('protocol_error');
      await conversation(host, id);
      const [message] = await host.query('message.get', [id, messageId]);
      if (!message) throw new HostError('not_found');
      await host.batch([['message.rate', [id, messageId, input.rating], 1]]);
      return { conversationId: id, messageId, rating: input.rating };
    },
    subscribeConversations: async (input, host) => {
      const directory = await currentDirectoryRevision(host);
      const subscriptionId = randomUUID();
      subscriptions.set(subscriptionId, null);
      const since = input && typeof input.sinceRevision === 'string' ? input.sinceRevision : null;
      return { subscriptionId, directoryRevision: String(directory), stale: since !== null && since !== String(directory) };
    },
    unsubscribe: async (input) => ({ unsubscribed: subscriptions.delete(requireText(input, 'subscriptionId')) }),
  };
}

// A subscription to one conversation. What it is told waits until
// `openSubscription` writes its first events (its snapshot and what it
// missed), so nothing comes before them.
export function subscribeTo(conversationId) {
  const subscriptionId = randomUUID();
  subscriptions.set(subscriptionId, conversationId);
  held.set(subscriptionId, []);
  return subscriptionId;
}

// Writes `first`, then what was held for the subscription, and tells it the rest as it comes.
export function openSubscription(subscriptionId, first) {
  const waiting = held.get(subscriptionId) ?? [];
  held.delete(subscriptionId);
  if (!subscriptions.has(subscriptionId)) return;
  for (const event of [...first, ...waiting]) writeLine({ event });
}

// A subscription that could not be opened.
export function dropSubscription(subscriptionId) {
  held.delete(subscriptionId);
  subscriptions.delete(subscriptionId);
}
