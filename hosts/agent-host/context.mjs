// What a conversation may read: the sources the desktop published, the
// context each conversation holds (kept in storage), files the desktop
// staged for it and the folders granted to it; with the methods that set,
// preview and prepare that context.
import { randomUUID } from 'node:crypto';
import { realpathSync, statSync } from 'node:fs';

import { nowMillis } from './clock.mjs';
import { conversation, onConversationDeleted } from './conversations.mjs';
import { ownerRequest, requireText } from './protocol.mjs';
import { isRecord, recordTable, required } from './records.mjs';
import { HostError, contextOutput, contextRequest, sourceCandidate } from './worker.mjs';

const ATTACHMENT_TEXT_LIMIT = 4 * 1024 * 1024;
// The most text a preview shows; the source view shows the whole text up to the read limit.
const PREVIEW_CHARS = 2_000;
const SOURCE_VIEW_CHARS = 262_144;
// Prepared contexts waiting for their send.
const PREPARED_LIMIT = 256;
// How long a restore or a vault's root is waited for, well inside the desktop's 30 s for the method
// that needed it, and how often a source not restored is asked again.
const OWNER_MS = 10_000;
const RETRY_MS = 30_000;

// Published sources by candidate id, with the activation they were published under.
export const sources = new Map(); // handleRef -> { publication, activation, candidate }
// Each conversation's context as stored, read once.
const contexts = new Map(); // conversationId -> { revision, associations, workingScope }
// Loads of a conversation's context under way, so two first readers restore its sources once.
const loading = new Map(); // conversationId -> Promise of its context
// Folders granted to conversations, for the life of this process.
const grants = new Map(); // scopeRef -> { scopeRef, conversationId, canonicalRoot, mode, grantedAt }
// Files the desktop staged for a conversation, with the text the UI read from them.
const attached = new Map(); // sourceRef -> { sourceRef, conversationId, name, size, sha256, text }
const prepared = new Map(); // contextPrepareId -> { conversationId, contextRevision, candidates }

export function attachmentsOf(conversationId) {
  return [...attached.values()].filter((a) => a.conversationId === conversationId);
}

export const attachmentOf = (conversationId, sourceRef) => {
  const file = typeof sourceRef === 'string' ? attached.get(sourceRef) : undefined;
  return file && file.conversationId === conversationId ? file : undefined;
};

const attachmentCandidate = (a) => ({ candidateId: a.sourceRef, kind: 'attachment', title: a.name });

export function contextOf(host, conversationId) {
  const known = contexts.get(conversationId);
  if (known) return Promise.resolve(known);
  if (!loading.has(conversationId)) {
    loading.set(conversationId, loadContext(host, conversationId).finally(() => loading.delete(conversationId)));
  }
  return loading.get(conversationId);
}

async function loadContext(host, conversationId) {
  const [row] = await host.query('context.get', [conversationId]);
  let context = { revision: 0, associations: [], workingScope: { kind: 'none' } };
  let stored = {};
  if (row) {
    try {
      const body = JSON.parse(row.body);
      context = { revision: row.revision, associations: Array.isArray(body.associations) ? body.associations : [],
        workingScope: body.workingScope?.kind && body.workingScope.kind !== 'none' && body.workingScope.candidate
          ? body.workingScope : { kind: 'none' } };
      if (body.sources && typeof body.sources === 'object') stored = body.sources;
    } catch { /* a body this host cannot read counts as an empty context at its revision */
      context = { ...context, revision: row.revision };
    }
  }
  context.stored = stored;
  context.restoredAt = nowMillis();
  await restoreSources(conversationId, heldCandidates(context), stored);
  // A context stored meanwhile by this process wins over the one read.
  if (!contexts.has(conversationId)) contexts.set(conversationId, context);
  return contexts.get(conversationId);
}

// A source whose owner could not restore it at load (its application not
// active yet, say) is asked again by later work, at most every RETRY_MS.
async function restoreMissing(conversationId, context) {
  if (!context.stored || nowMillis() - context.restoredAt < RETRY_MS) return;
  const missing = heldCandidates(context).filter((c) => !sources.has(c.handleRef) && context.stored[c.handleRef]);
  if (missing.length === 0) return;
  context.restoredAt = nowMillis();
  await restoreSources(conversationId, missing, context.stored);
}

const heldCandidates = (context) => [...context.associations,
  ...(context.workingScope.kind !== 'none' ? [context.workingScope.candidate] : [])];

// After a restart this process knows none of the sources a stored context
// names: each is asked of its owner again under its stored publication,
// which answers the surface's current activation. A source its owner no
// longer has stays in the context, unreadable, until the person removes it.
async function restoreSources(conversationId, candidates, stored) {
  await Promise.all(candidates.map(async (candidate) => {
    const saved = stored[candidate.handleRef];
    if (!sources.has(candidate.handleRef) && saved && saved.publication && typeof saved.activation === 'string') {
      try {
        const value = await ownerRequest('restore', saved, undefined, { timeoutMs: OWNER_MS });
        if (!value || typeof value.activation !== 'string') return;
        sources.set(candidate.handleRef, { publication: saved.publication, activation: value.activation, candidate });
      } catch {
        return;
      }
    }
    await grantVault(conversationId, candidate);
  }));
}

// The candidates' sources as they are stored beside the context, so a
// later process can restore them; one not restored yet keeps what was stored of it.
function storedSources(context, before = {}) {
  const out = {};
  for (const candidate of heldCandidates(context)) {
    const source = sources.get(candidate.handleRef);
    if (source) out[candidate.handleRef] = { publication: source.publication, activation: source.activation };
    else if (before[candidate.handleRef]) out[candidate.handleRef] = before[candidate.handleRef];
  }
  return out;
}

// A vault as a conversation's context is also a folder its file tools may
// read: its owner names the vault's root. The grant lasts while the vault
// stays in the context; one the person made of the same folder is kept as it is.
async function grantVault(conversationId, candidate) {
  const source = sources.get(candidate.handleRef);
  if (!source || source.publication.surface !== 'knowledge' || source.publication.kind !== 'vault') return;
  if (grantsOf(conversationId).some((g) => g.vaultHandle === candidate.handleRef)) return;
  let root;
  try {
    root = canonicalDirectory((await ownerRequest('directory', source, undefined, { timeoutMs: OWNER_MS }))?.root);
  } catch {
    return;
  }
  if (grantsOf(conversationId).some((g) => g.canonicalRoot === root)) return;
  const grant = { scopeRef: randomUUID(), conversationId, canonicalRoot: root, mode: 'read', grantedAt: nowMillis(),
    vaultHandle: candidate.handleRef };
  grants.set(grant.scopeRef, grant);
}

// Vault grants whose vault left the context go with it.
function dropVaultGrants(conversationId, context) {
  const held = new Set(heldCandidates(context).map((c) => c.handleRef));
  for (const [ref, grant] of grants) {
    if (grant.conversationId === conversationId && grant.vaultHandle && !held.has(grant.vaultHandle)) grants.delete(ref);
  }
}

// `added` are the candidates new to the context.
async function storeContext(host, conversationId, context, added = []) {
  const before = contexts.get(conversationId);
  const stored = storedSources(context, before?.stored);
  await host.batch([['context.put', [conversationId, context.revision, JSON.stringify({
    associations: context.associations, workingScope: context.workingScope, sources: stored,
  })], 1]]);
  contexts.set(conversationId, { ...context, stored, restoredAt: before?.restoredAt ?? 0 });
  dropVaultGrants(conversationId, context);
  await Promise.all(added.map((c) => grantVault(conversationId, c)));
}

async function contextRecord(host, conversationId) {
  const context = await contextOf(host, conversationId);
  return {
    conversationId, revision: String(context.revision), associations: context.associations,
    workingScope: context.workingScope,
  };
}

// The candidates whose sources a conversation's tools may read.
export async function contextCandidates(host, conversationId) {
  const context = await contextOf(host, conversationId);
  await restoreMissing(conversationId, context);
  const all = [...context.associations];
  if (context.workingScope.kind !== 'none') all.push(context.workingScope.candidate);
  for (const a of attachmentsOf(conversationId)) all.push(attachmentCandidate(a));
  return all;
}

export async function contextSource(host, conversationId, candidateId) {
  const candidate = (await contextCandidates(host, conversationId)).find((c) => c.candidateId === candidateId);
  return candidate ? sources.get(candidate.handleRef) : undefined;
}

// A candidate of setContext must name a source the desktop published.
function publishedCandidate(candidate) {
  const source = candidate && sources.get(candidate.handleRef);
  if (!source || source.candidate.candidateId !== candidate.candidateId) throw new HostError('not_found');
  return source.candidate;
}

export function grantsOf(conversationId) {
  return [...grants.values()].filter((grant) => grant.conversationId === conversationId);
}

export const grantRecord = ({ scopeRef, conversationId, canonicalRoot, mode, grantedAt }) => ({
  scopeRef, conversationId, canonicalRoot, mode, grantedAt,
});

// The folder as this host resolves it: an existing directory other than "/".
function canonicalDirectory(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) throw new HostError('scope_denied');
  let canonical;
  try {
    canonical = realpathSync(path);
    if (!statSync(canonical).isDirectory()) throw new Error('not a directory');
  } catch {
    throw new HostError('scope_denied');
  }
  if (canonical === '/') throw new HostError('scope_denied');
  return canonical;
}

// The text of a candidate as the model would read it, cut to `limit` characters.
async function candidateText(conversationId, candidate, limit) {
  const file = attachmentOf(conversationId, candidate.candidateId);
  if (file) return { text: file.text, complete: file.text.length > 0 };
  const source = sources.get(candidate.handleRef);
  if (!source) throw new HostError('not_found');
  const { publication } = source;
  if (publication.kind === 'selection') return { text: publication.text ?? '', complete: true };
  const request = contextRequest('context_read', publication, {});
  if (request.error) {
    // A folder, vault or table previews as its first page of entries.
    const page = contextRequest('context_enumerate', publication, {});
    if (page.error) throw new HostError(page.error);
    const value = await ownerRequest(page.operation, source, page.object);
    const listed = contextOutput('context_enumerate', value, publication.kind);
    const items = listed.documents ?? listed.records ?? [];
    return { text: items.map((i) => i.title ?? i.objectRef).join('\n'), complete: listed.nextCursor === null };
  }
  const value = await ownerRequest(request.operation, source, request.object);
  if (publication.surface === 'feed') return { text: value?.text ?? '', complete: value?.complete === true };
  const read = contextOutput('context_read', value, publication.kind, publication.title, publication.text);
  if (read.error) throw new HostError(read.error);
  return { text: read.text, complete: read.complete };
}

export async function preview(conversationId, candidate, sourceView) {
  const limit = sourceView ? SOURCE_VIEW_CHARS : PREVIEW_CHARS;
  const { text, complete } = await candidateText(conversationId, candidate, limit);
  const truncated = text.length > limit;
  return {
    conversationId, candidateId: candidate.candidateId, title: candidate.title, kind: candidate.kind,
    text: truncated ? text.slice(0, limit) : text, complete: complete && !truncated, truncated,
  };
}

// The candidates of a conversation as a message keeps them: enough to show
// and to read again what it was sent with.
export async function contextSnapshot(host, conversationId) {
  return (await contextCandidates(host, conversationId)).map((c) => ({
    candidateId: c.candidateId, handleRef: c.handleRef ?? null, kind: c.kind, title: c.title,
    sourceRevision: c.sourceRevision ?? null,
  }));
}

// A prepared context, checked and forgotten by the send that names it.
export async function takePrepared(host, conversationId, contextPrepareId) {
  const entry = prepared.get(contextPrepareId);
  if (!entry || entry.conversationId !== conversationId) throw new HostError('not_found');
  prepared.delete(contextPrepareId);
  const context = await contextOf(host, conversationId);
  if (context.revision !== entry.contextRevision) throw new HostError('revision_conflict');
  return entry;
}

// The desktop checks each source newly attached: a source gone or changed
// since it was published is refused before the model is offered it. Answers
// the candidates that are new.
async function validateNew(current, candidates) {
  const held = new Set(heldCandidates(current).map((c) => c.candidateId));
  const added = candidates.filter((c) => !held.has(c.candidateId));
  for (const candidate of added) {
    await ownerRequest('validate', sources.get(candidate.handleRef)).catch((error) => {
      throw new HostError(error.code === 'source_stale' ? 'stale_source' : 'not_found');
    });
  }
  return added;
}

onConversationDeleted((conversationId) => {
  contexts.delete(conversationId);
  for (const [ref, file] of attached) if (file.conversationId === conversationId) attached.delete(ref);
  for (const [ref, grant] of grants) if (grant.conversationId === conversationId) grants.delete(ref);
  for (const [id, entry] of prepared) if (entry.conversationId === conversationId) prepared.delete(id);
});

// A source a pane publishes, each field a text; sourceCandidate (worker.mjs) makes its candidate.
const PUBLICATION = recordTable(required('string', 'surface', 'rootRef', 'objectRef', 'kind', 'title', 'paneRef'));

export function contextMethods() {
  return {
    'ownerSource.publish': async (input) => {
      const publication = input && input.publication;
      const activation = input && input.activation;
      if (!isRecord(PUBLICATION, publication) || typeof activation !== 'string') {
        throw new HostError('protocol_error');
      }
      const candidate = sourceCandidate(publication, activation);
      sources.set(candidate.handleRef, { publication, activation, candidate });
      return { candidate };
    },
    readContext: async (input, host) => {
      const id = requireText(input, 'conversationId');
      await conversation(host, id);
      return contextRecord(host, id);
    },
    // The desktop asks before it stages a picked file; this host keeps no
    // attachment stages of its own to sweep.
    'attachmentSource.collect': async () => ({}),
    // A staged file becomes context of its conversation; `segments` are the
    // texts the UI read from it.
    'attachmentSource.stage': async (input, host) => {
      const conversationId = requireText(input, 'conversationId');
      const sourceRef = requireText(input, 'sourceRef');
      const name = requireText(input, 'name');
      if (!Number.isSafeInteger(input.size) || input.size < 0 || typeof input.sha256 !== 'string'
        || !Array.isArray(input.segments)) throw new HostError('protocol_error');
      if (!input.segments.every((s) => s && typeof s.text === 'string')) throw new HostError('protocol_error');
      const text = input.segments.map((s) => s.text).join('\n');
      if (text.length > ATTACHMENT_TEXT_LIMIT) throw new HostError('resource_limit');
      await conversation(host, conversationId);
      const previous = attached.get(sourceRef);
      if (previous && previous.conversationId !== conversationId) throw new HostError('scope_denied');
      attached.set(sourceRef, { sourceRef, conversationId, name, size: input.size, sha256: input.sha256, text });
      return { sourceRef, name, size: input.size, segments: input.segments.length };
    },
    setContext: async (input, host) => {
      const id = requireText(input, 'conversationId');
      await conversation(host, id);
      const current = await contextOf(host, id);
      if (input.expectedRevision !== String(current.revision)) throw new HostError('revision_conflict');
      const associations = (Array.isArray(input.associations) ? input.associations : []).map(publishedCandidate);
      const scope = input.workingScope;
      const workingScope = scope && scope.kind !== 'none'
        ? { kind: scope.kind, candidate: publishedCandidate(scope.candidate) } : { kind: 'none' };
      const added = await validateNew(current,
        [...associations, ...(workingScope.candidate ? [workingScope.candidate] : [])]);
      await storeContext(host, id, { revision: current.revision + 1, associations, workingScope }, added);
      return contextRecord(host, id);
    },
    // Withdraws one candidate: an association, the working scope, or a
    // staged attachment, whose text this host then forgets.
    removeContext: async (input, host) => {
      const id = requireText(input, 'conversationId');
      const candidateId = requireText(input, 'candidateId');
      await conversation(host, id);
      const current = await contextOf(host, id);
      if (input.expectedRevision !== String(current.revision)) throw new HostError('revision_conflict');
      const associations = current.associations.filter((c) => c.candidateId !== candidateId);
      const scoped = current.workingScope.kind !== 'none' && current.workingScope.candidate.candidateId === candidateId;
      const ownAttachment = Boolean(attachmentOf(id, candidateId));
      if (associations.length === current.associations.length && !scoped && !ownAttachment) {
        throw new HostError('not_found');
      }
      if (ownAttachment) attached.delete(candidateId);
      await storeContext(host, id, {
        revision: current.revision + 1, associations, workingScope: scoped ? { kind: 'none' } : current.workingScope,
      });
      return contextRecord(host, id);
    },
    // The text of one candidate: one of the conversation's, or one the UI
    // holds (published, not yet set).
    previewContext: async (input, host) => {
      const id = requireText(input, 'conversationId');
      const candidateId = requireText(input, 'candidateId');
      await conversation(host, id);
      let candidate = (await contextCandidates(host, id)).find((c) => c.candidateId === candidateId);
      if (!candidate && input.candidate && typeof input.candidate === 'object') {
        candidate = publishedCandidate(input.candidate);
        if (candidate.candidateId !== candidateId) throw new HostError('not_found');
      }
      if (!candidate) throw new HostError('not_found');
      return preview(id, candidate, input.sourceView === true);
    },
    // Checks the context a draft will be sent with and holds it for the send.
    prepareContext: async (input, host) => {
      const id = requireText(input, 'conversationId');
      await conversation(host, id);
      const context = await contextOf(host, id);
      if (input.expectedContextRevision !== String(context.revision)) throw new HostError('revision_conflict');
      let candidates = await contextSnapshot(host, id);
      if (Array.isArray(input.sourceSelection)) {
        const chosen = new Map(input.sourceSelection.map((s) => [s.candidateId, s.sourceRevision]));
        for (const [candidateId, revision] of chosen) {
          const found = candidates.find((c) => c.candidateId === candidateId);
          if (!found) throw new HostError('not_found');
          if (found.sourceRevision !== null && found.sourceRevision !== revision) throw new HostError('revision_conflict');
        }
        candidates = candidates.filter((c) => chosen.has(c.candidateId));
      }
      if (prepared.size >= PREPARED_LIMIT) prepared.delete(prepared.keys().next().value);
      const contextPrepareId = randomUUID();
      prepared.set(contextPrepareId, { conversationId: id, contextRevision: context.revision, candidates,
        draftId: input.draftId });
      return { contextPrepareId, conversationId: id, contextRevision: String(context.revision), candidates };
    },
    // A candidate a message was sent with; with `currentSource`, its text now.
    readMessageContext: async (input, host) => {
      const id = requireText(input, 'conversationId');
      const messageId = requireText(input, 'messageId');
      const candidateId = requireText(input, 'candidateId');
      await conversation(host, id);
      const [row] = await host.query('messageContext.get', [id, messageId]);
      if (!row) throw new HostError('not_found');
      const candidate = JSON.parse(row.candidates).find((c) => c.candidateId === candidateId);
      if (!candidate) throw new HostError('not_found');
      const answer = { conversationId: id, messageId, candidate };
      if (input.currentSource === true) {
        answer.current = await preview(id, candidate, false).catch((error) => ({
          error: error instanceof HostError ? error.code : 'internal_error',
        }));
      }
      return answer;
    },

    requestDirectoryGrant: async (input, host) => {
      const id = requireText(input, 'conversationId');
      if (input.mode !== 'read' && input.mode !== 'readWrite') throw new HostError('protocol_error');
      const canonicalRoot = canonicalDirectory(input.path);
      await conversation(host, id);
      let grant = grantsOf(id).find((g) => g.canonicalRoot === canonicalRoot);
      if (!grant) {
        grant = { scopeRef: randomUUID(), conversationId: id, canonicalRoot };
        grants.set(grant.scopeRef, grant);
      }
      grant.mode = input.mode;
      grant.grantedAt = nowMillis();
      return grantRecord(grant);
    },
    // A stored context is read first: its vault is granted once restored.
    listDirectoryGrants: async (input, host) => {
      const id = requireText(input, 'conversationId');
      await contextOf(host, id);
      return { grants: grantsOf(id).map(grantRecord) };
    },
    revokeDirectoryGrant: async (input) => {
      const id = requireText(input, 'conversationId');
      const grant = grants.get(requireText(input, 'scopeRef'));
      const revoked = Boolean(grant && grant.conversationId === id);
      if (revoked) grants.delete(grant.scopeRef);
      return { revoked };
    },
    // The folder a message's locator names: one granted to its conversation.
    'messageDirectory.resolve': async (input) => {
      const id = requireText(input, 'conversationId');
      requireText(input, 'messageId');
      const grant = grants.get(requireText(input, 'locatorRef'));
      if (!grant || grant.conversationId !== id) throw new HostError('not_found');
      return { path: grant.canonicalRoot };
    },
  };
}
