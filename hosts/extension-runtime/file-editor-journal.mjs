// The commit journal of the native file editors, shared by the canvas and
// sheet providers: scope grants of native sessions and the operations of
// their saves and creations (issued, entered, settled), kept in
// "file-editor-journal.json" in the data folder and written durably before
// each answer, so a host that dies and starts again answers a repeated call
// as the first one was answered.
//
// A provider brings its contribution and its rules (what it accepts to
// open, what an intent and a written outcome must look like); the journal
// brings the steps every file editor shares. The host routes each
// "file-editor." operation to the provider that owns the grant.
import { randomUUID, createHash } from 'node:crypto';
import { closeSync, fsyncSync, openSync, readFileSync, renameSync, rmSync, writeSync } from 'node:fs';
import { join } from 'node:path';

import { canonicalJson as canonical } from './canonical-json.mjs';
import { CodedError } from './user-resource-provider.mjs';

const JOURNAL_FILE = 'file-editor-journal.json';
const MODEL_ID_LIMIT = 256;
const CONTENT_HASH = /^sha256:[0-9a-f]{64}$/;

export const isText = (v) => typeof v === 'string' && v.length > 0;
export const isContentHash = (v) => typeof v === 'string' && CONTENT_HASH.test(v);

export const EMPTY_HASH = 'sha256:' + createHash('sha256').update('').digest('hex');
const RECEIPT = /^knowledge-(effect|create):[0-9a-f]{64}$/;

// Both digests of an intent are content hashes.
export function requireCommitDigests(intent) {
  if (!isContentHash(intent.candidateDigest) || !isContentHash(intent.expectedHash)) fail('intent_invalid');
}

// A commit writes exactly the candidate it was issued for: a written
// settlement names the candidate's digest and a receipt of the desktop's
// ("knowledge-create:" only where the expected state was no file).
export function requireWrittenCandidate(op, outcome) {
  const receipt = RECEIPT.exec(outcome.ownerReceipt);
  if (outcome.afterHash !== op.intent.candidateDigest || !receipt ||
      (receipt[1] === 'create' && op.intent.expectedHash !== EMPTY_HASH)) fail('settlement_invalid');
}

const same = (a, b) => canonical(a ?? null) === canonical(b ?? null);
const sha256 = (text) => 'sha256:' + createHash('sha256').update(text).digest('hex');

function fail(code) {
  throw new CodedError(code);
}

function requireSession(input) {
  if (!input || typeof input !== 'object' || !isText(input.nativeSessionId)) fail('input_invalid');
  return input.nativeSessionId;
}

function validOutcome(outcome) {
  if (!outcome || typeof outcome !== 'object') return false;
  if (outcome.kind === 'written') return isText(outcome.afterHash) && isText(outcome.ownerReceipt);
  if (outcome.kind === 'rejected' || outcome.kind === 'unknown') return isText(outcome.reason);
  return false;
}

// The journal on disk, with the test seam "file-editor-fault.json" in the
// data folder: it names a method and a point ("before-persist" or
// "after-persist") where the host dies as if killed, once (the file is
// removed first).
export function openJournal(dataDir) {
  let state = { grants: {}, operations: {} };
  if (dataDir) {
    try {
      const value = JSON.parse(readFileSync(join(dataDir, JOURNAL_FILE), 'utf8'));
      if (value && typeof value.grants === 'object' && typeof value.operations === 'object') state = value;
    } catch {
      // none yet
    }
  }

  function faultAt(method, point) {
    if (!dataDir) return;
    const path = join(dataDir, 'file-editor-fault.json');
    let fault;
    try {
      fault = JSON.parse(readFileSync(path, 'utf8'));
    } catch {
      return;
    }
    if (!fault || fault.method !== method || fault.point !== point) return;
    rmSync(path, { force: true });
    process.kill(process.pid, 'SIGKILL');
  }

  function persist() {
    if (!dataDir) return;
    const target = join(dataDir, JOURNAL_FILE);
    const temp = join(dataDir, `.${JOURNAL_FILE}.${process.pid}.tmp`);
    const fd = openSync(temp, 'w', 0o600);
    try {
      writeSync(fd, JSON.stringify(state));
      fsyncSync(fd);
    } finally {
      closeSync(fd);
    }
    renameSync(temp, target);
    const dir = openSync(dataDir, 'r');
    try {
      fsyncSync(dir);
    } finally {
      closeSync(dir);
    }
  }

  // Every change is on disk before its answer leaves.
  function committed(method, change) {
    faultAt(method, 'before-persist');
    const result = change();
    persist();
    faultAt(method, 'after-persist');
    return result;
  }

  return { state, committed };
}

// The operations one provider serves over the shared journal. `rules`:
//   contribution: the provider's file-editor.json, as read;
//   acceptIntent(intent): throws a coded error for an intent the editor
//     never issues;
//   acceptWritten(op, outcome): the same for a written outcome.
export function fileEditorOperations(journal, rules) {
  const { state, committed } = journal;
  const { contributionId } = rules.contribution;

  function operationFor(input) {
    if (!input || !isText(input.permitId)) fail('input_invalid');
    const op = state.operations[input.permitId];
    if (!op || !same(op.intent, input.intent)) fail('permit_unknown');
    return op;
  }

  // A decided settlement replaces an undecided one, the same one again is
  // a no-op, and a different decision is refused.
  function applySettlement(op, outcome) {
    if (!validOutcome(outcome)) fail('input_invalid');
    if (outcome.kind === 'written' && op.phase === 'issued') fail('operation_not_entered');
    if (outcome.kind === 'written') rules.acceptWritten(op, outcome);
    if (op.phase === 'settled') {
      if (same(op.settlement, outcome)) return false;
      if (op.settlement.kind !== 'unknown' || outcome.kind === 'unknown') fail('settlement_conflict');
    }
    op.phase = 'settled';
    op.settlement = outcome;
    return true;
  }

  return {
    contributionId,
    owns: (op) => op.contributionId === contributionId ||
      state.grants[op.resourceScope]?.contributionId === contributionId,
    open(input) {
      const session = requireSession(input);
      if (input.access !== 'read' && input.access !== 'readWrite') fail('input_invalid');
      if (!rules.contribution.access.includes(input.access)) fail('access_unsupported');
      const owner = input.nativeOwner;
      if (!owner || !isText(owner.recentId) || !isText(owner.stableId) || !isText(input.resourceKey) ||
          !isText(input.modelId) || Buffer.byteLength(input.modelId) > MODEL_ID_LIMIT) fail('input_invalid');
      const scopeRef = randomUUID();
      const registrationKey = randomUUID();
      const grant = {
        scopeRef, registrationKey, nativeSessionId: session, contributionId,
        access: input.access, modelId: input.modelId, resourceKey: input.resourceKey,
        nativeOwner: { recentId: owner.recentId, stableId: owner.stableId },
      };
      const tupleDigest = sha256(canonical([contributionId, input.resourceKey, input.modelId, input.access, scopeRef]));
      return committed('file-editor.open', () => {
        state.grants[scopeRef] = grant;
        return { scopeRef, tupleDigest, registrationKey, access: input.access, contributionId, editorId: rules.contribution.editorId };
      });
    },
    close(input) {
      if (!state.grants[input.scopeRef]) return { closed: false };
      return committed('file-editor.close', () => {
        delete state.grants[input.scopeRef];
        return { closed: true };
      });
    },
    issue(input, grant) {
      const session = requireSession(input);
      const intent = input.intent;
      if (!intent || typeof intent !== 'object' || !isText(intent.operationId) || !isText(intent.resourceScope) ||
          !isText(intent.candidateDigest) || !isText(intent.expectedHash)) fail('input_invalid');
      if (intent.nativeSessionId !== session) fail('session_mismatch');
      if (grant.nativeSessionId !== session) fail('scope_unknown');
      if (grant.access !== 'readWrite') fail('scope_read_only');
      if ((intent.registrationKey ?? null) !== grant.registrationKey) fail('registration_stale');
      rules.acceptIntent(intent);
      for (const op of Object.values(state.operations)) {
        if (op.resourceScope === intent.resourceScope && op.intent.operationId === intent.operationId) {
          if (!same(op.intent, intent)) fail('operation_conflict');
          // A rejected attempt changed nothing: the same intent may try again.
          if (op.phase === 'settled' && op.settlement.kind === 'rejected') continue;
          if (op.phase === 'settled') fail('operation_settled');
          return { kind: 'permit', permitId: op.permitId };
        }
      }
      const permitId = randomUUID();
      return committed('file-editor.issue', () => {
        state.operations[permitId] = {
          permitId, intent, resourceScope: intent.resourceScope, nativeOwner: grant.nativeOwner,
          contributionId, phase: 'issued',
        };
        return { kind: 'permit', permitId };
      });
    },
    enter(input) {
      requireSession(input);
      const op = operationFor(input);
      if (op.phase === 'entered') return { entered: true };
      if (op.phase !== 'issued') fail('operation_settled');
      return committed('file-editor.enter', () => {
        op.phase = 'entered';
        return { entered: true };
      });
    },
    settle(input) {
      const session = requireSession(input);
      const op = operationFor(input);
      if (op.intent.nativeSessionId !== session) fail('session_mismatch');
      return committed('file-editor.settle', () => {
        applySettlement(op, input.outcome);
        return { settled: true, outcome: op.settlement };
      });
    },
    // One settlement of "recover": true when it changed the journal. The
    // caller persists the whole batch once.
    recoverOne(entry) {
      const op = operationFor(entry);
      if (!entry.outcome || (entry.outcome.kind !== 'written' && entry.outcome.kind !== 'rejected')) {
        fail('input_invalid');
      }
      return applySettlement(op, entry.outcome);
    },
  };
}

// The file-editor operations of the host over every provider: each call
// goes to the provider of its grant (open: of its contributionId).
export function fileEditorHandlers(journal, providers) {
  const { state, committed } = journal;
  const byContribution = new Map(providers.map((p) => [p.contributionId, p]));
  // An operation journaled before operations named their contribution, whose
  // grant is gone, goes to the first provider: every provider settles it the
  // same way, and left alone it would stay unfinished for good.
  const providerOf = (op) => providers.find((p) => p.owns(op)) ??
    (op.contributionId === undefined && !state.grants[op.resourceScope] ? providers[0] : undefined);
  const operation = (input) => (input && isText(input.permitId) ? state.operations[input.permitId] : undefined);
  const routed = (input) => {
    const op = operation(input);
    const provider = op && providerOf(op);
    if (!provider) fail('permit_unknown');
    return provider;
  };

  return {
    'file-editor.open': (input) => {
      requireSession(input);
      const provider = byContribution.get(input.contributionId);
      if (!provider) fail('contribution_unknown');
      return provider.open(input);
    },
    'file-editor.close': (input) => {
      requireSession(input);
      if (!isText(input.scopeRef)) fail('input_invalid');
      const grant = state.grants[input.scopeRef];
      const provider = grant && byContribution.get(grant.contributionId);
      return provider ? provider.close(input) : { closed: false };
    },
    'file-editor.issue': (input) => {
      requireSession(input);
      const scope = input.intent && input.intent.resourceScope;
      const grant = isText(scope) ? state.grants[scope] : undefined;
      const provider = grant && byContribution.get(grant.contributionId);
      if (!provider) fail(input.intent && typeof input.intent === 'object' ? 'scope_unknown' : 'input_invalid');
      return provider.issue(input, grant);
    },
    'file-editor.enter': (input) => routed(input).enter(input),
    'file-editor.settle': (input) => routed(input).settle(input),
    'file-editor.recover': (input) => {
      requireSession(input);
      if (!Array.isArray(input.closedScopes) || !Array.isArray(input.settlements)) fail('input_invalid');
      return committed('file-editor.recover', () => {
        let closed = 0;
        let settled = 0;
        const refused = [];
        for (const scope of input.closedScopes) {
          if (typeof scope === 'string' && state.grants[scope]) {
            delete state.grants[scope];
            closed += 1;
          }
        }
        for (const entry of input.settlements) {
          try {
            if (routed(entry).recoverOne(entry)) settled += 1;
          } catch (error) {
            refused.push({ permitId: entry && entry.permitId, code: error.code ?? 'internal_error' });
          }
        }
        return { closed, settled, refused };
      });
    },
    'file-editor.recoveryInventory': (input) => {
      requireSession(input);
      const operations = Object.values(state.operations)
        .filter((op) => op.phase === 'issued' || op.phase === 'entered')
        .map((op) => ({
          nativeOwner: op.nativeOwner, intent: op.intent, resourceScope: op.resourceScope,
          permitId: op.permitId, phase: op.phase,
        }));
      const grants = Object.values(state.grants).map((g) => ({ scopeRef: g.scopeRef, nativeOwner: g.nativeOwner }));
      return { operations, grants };
    },
  };
}
