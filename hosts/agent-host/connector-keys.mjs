// The keys of connectors (the publishing connector, the person's keyed MCP
// servers) lie in the keychain under handles this host committed to their
// owner, the extension runtime. The owner forgets a handle when its
// connector is removed or given a new key, or when the draft that held it
// is gone, but it cannot reach the keychain. So this host keeps a ledger of
// the handles it committed and, after a removal, a new key and once at
// start, deletes the secret of every handle its owner no longer holds.
//
// The ledger is one preference row, a JSON list of {kind, stageId,
// credentialRef}. Commits and sweeps run one at a time, so a sweep never
// sees a handle between its note and the owner's commit. An owner out of
// reach keeps its handles for the next sweep: a key is deleted only when
// its owner said it no longer holds it.
const LEDGER_KEY = 'connector.keys';
// Held handles are bounded by the owner's servers and drafts; past this
// the oldest notes give way, which at worst leaves a key behind.
const LEDGER_LIMIT = 512;

let chain = Promise.resolve();

// Runs `work` after every earlier commit or sweep has ended.
export function exclusive(work) {
  const run = chain.then(work, work);
  // The chain only orders the work; the caller of `run` sees its failure.
  chain = run.catch(() => {});
  return run;
}

async function readLedger(host) {
  const [row] = await host.query('preference.get', [LEDGER_KEY]);
  let entries = [];
  try {
    const parsed = row ? JSON.parse(row.value) : [];
    if (Array.isArray(parsed)) entries = parsed.filter((e) => e && typeof e.credentialRef === 'string');
  } catch {
    // A ledger that cannot be read is started again.
  }
  return { entries, revision: row ? row.revision : 0 };
}

function ledgerStatement(ledger, entries) {
  const text = JSON.stringify(entries.slice(-LEDGER_LIMIT));
  return ledger.revision === 0 ? ['preference.insert', [LEDGER_KEY, text], 1]
    : ['preference.update', [LEDGER_KEY, text, ledger.revision], 1];
}

// The statement that adds a committed handle to the ledger, or null when
// it is there already; goes in the same batch as the commit's own note.
export async function noteHandle(host, entry) {
  const ledger = await readLedger(host);
  if (ledger.entries.some((e) => e.credentialRef === entry.credentialRef)) return null;
  return ledgerStatement(ledger, [...ledger.entries, entry]);
}

// Deletes the secret of every noted handle that `held(entry)` says its
// owner no longer holds (`held` resolves true or false, and throws when the
// owner cannot tell). Call inside `exclusive`.
export async function sweepKeys(host, held) {
  const ledger = await readLedger(host);
  const kept = [];
  for (const entry of ledger.entries) {
    let holds = true;
    try {
      holds = await held(entry);
    } catch {
      // Asked again at the next sweep.
    }
    if (!holds) {
      try {
        await host.request('credential.remove', { handle: entry.credentialRef });
        continue;
      } catch {
        // The keychain failed: the note stays, so the next sweep tries again.
      }
    }
    kept.push(entry);
  }
  if (kept.length !== ledger.entries.length) await host.batch([ledgerStatement(ledger, kept)]);
}
