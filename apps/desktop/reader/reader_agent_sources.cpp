// Documents lent to one agent run (a document task): an acquisition checks
// the document the host names against what it expects, builds a reader
// session for it and commits that session as a lease keyed by (host
// generation, run, document). A run's release drops its leases and bars the
// run from acquiring again for a while, so a late acquisition of a finished
// run lends nothing. The file and vault work is done before any table lock
// is taken; the commit takes the tables in the bridge's lock order.
#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_file_check.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/json.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kActivationUnavailable;
using reply_codes::kFormatUnsupported;
using reply_codes::kRetired;
using reply_codes::kSessionLimit;
using reply_codes::kSessionUnavailable;
using reply_codes::kSourceStale;
using reply_codes::kSourceUnavailable;
using reply_codes::kTooLarge;

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr std::string_view kProtocolError = "protocol_error";
constexpr std::string_view kDigestPrefix = "sha256:";

bool lease_id(std::string_view run_id) { return core::parse_uuid(run_id).has_value(); }

// An acquisition may take this long from its start to its commit.
bool over_budget(steady_clock::time_point started) {
  // The cast drops fractions of a second: 21.9 s counts as 21 and is still within the budget of
  // 21, so the limit is passed at 22 s.
  return std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - started) >
         kAgentAcquireBudget;
}

// Removes the entries whose time is up. Callers hold the released table's lock and prune before
// they read its size or look up a run.
void prune_released(std::map<ReaderBridge::ReleasedLeaseKey, steady_clock::time_point>& released,
                    steady_clock::time_point now) {
  for (auto it = released.begin(); it != released.end();) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second) >= kReleasedLeaseTtl)
      it = released.erase(it);
    else ++it;
  }
}

// The lower-case format, "md" or "docx", ignoring ASCII case, so "Notes.DOCX" gives "docx";
// nullopt for everything else.
std::optional<std::string> source_format(const fs::path& path) {
  auto extension = reader::path_extension(path);
  if (!extension) return std::nullopt;
  const std::string lower = reader::ascii_lower(*extension);
  if (lower == "md" || lower == "docx") return lower;
  return std::nullopt;
}

}  // namespace

// Checks the request's form, the document's current revision, its format and its size, in that
// order, then hands a session to commit_agent_source. No table lock is held between these steps,
// so the commit checks the activation and the budget again.
core::Result<std::string> ReaderBridge::acquire_agent_source(const std::string& generation,
                                                             const std::string& run_id,
                                                             const std::string& document_id,
                                                             const std::string& expected_revision) {
  const auto started = steady_clock::now();
  if (!lease_id(run_id) || expected_revision.size() < kDigestPrefix.size() ||
      !expected_revision.starts_with(kDigestPrefix))
    return code(kProtocolError);
  // The session carries this digest; if the activation changes before the commit, the commit
  // answers kRetired.
  const std::string activation = OSTREL_TRY(active_digest());
  const auto record = OSTREL_TRY(store_->resolve_by_id(document_id));
  const std::string revision = OSTREL_TRY(context_revision(document_id));
  if (revision != expected_revision) return code(kSourceStale);
  const fs::path path(record.locator);
  const auto format = source_format(path);
  if (!format) return code(kFormatUnsupported);
  if (record.byte_size > kTabraSourceLimit) return code(kTooLarge);
  // Gives up before the commit when the store work has used up the budget, without waiting for any
  // table lock.
  if (over_budget(started)) return code(kSourceUnavailable);
  // Only a Markdown session records the expected context revision; a Word session leaves that
  // field empty.
  PdfSession session{
      std::nullopt,
      record.stable_id,
      path,
      record.byte_size,
      record.modified_ms,
      record.content_digest,
      activation,
      *format == "md" ? std::optional<std::string>(expected_revision) : std::nullopt};
  return commit_agent_source(generation, run_id, std::move(session), std::nullopt, started);
}

// Lends a vault document. The vault resolves the path for the expected version and digest, the
// file is measured, and the session is committed together with its vault binding. The returned
// document id is the one the lease is keyed by.
core::Result<std::pair<std::string, std::string>> ReaderBridge::acquire_agent_vault_source(
    const std::string& generation, const std::string& run_id,
    const std::shared_ptr<VaultDocuments>& vaults, const std::string& recent_id,
    const std::string& stable_id, const std::string& expected_version) {
  const auto started = steady_clock::now();
  if (!lease_id(run_id)) return code(kProtocolError);
  // Text that is not a JSON array of exactly two strings is answered as a stale source, like a
  // version that no longer matches, not as a protocol error.
  auto pair = core::parse_json(expected_version);
  if (!pair || !pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string() ||
      !(*pair)[1].is_string())
    return code(kSourceStale);
  const std::string version = (*pair)[0].get<std::string>();
  const std::string digest = (*pair)[1].get<std::string>();
  const std::string activation = OSTREL_TRY(active_digest());
  // Must come before the call below, which dereferences vaults.
  if (!vaults) return code(kSourceUnavailable);
  const std::string path =
      OSTREL_TRY(vaults->tabra_document(recent_id, stable_id, version, digest));
  const FileMeasure measure = OSTREL_TRY(validate_pdf(fs::path(path)));
  // The derived id becomes the session's stable_id, so the same vault document gives the same
  // lease key on a repeated acquisition.
  const std::string document_id = vault_document_id(recent_id, stable_id);
  PdfSession session{std::nullopt,        document_id, fs::path(path), measure.byte_size,
                     measure.modified_ms, digest,      activation,     std::nullopt};
  const std::string session_id = OSTREL_TRY(commit_agent_source(
      generation, run_id, std::move(session),
      VaultTabraSource{recent_id, stable_id, version, digest, vaults}, started));
  return std::pair<std::string, std::string>(session_id, document_id);
}

// Takes all five table locks and keeps them until it returns, so the session, its vault binding
// and its lease appear together to anyone taking the same locks. Every check comes before the
// first insertion, so a refused commit adds nothing.
core::Result<std::string> ReaderBridge::commit_agent_source(const std::string& generation,
                                                            const std::string& run_id,
                                                            PdfSession session,
                                                            std::optional<VaultTabraSource> source,
                                                            steady_clock::time_point started) {
  auto auth = drop_authorization_.lock();
  if (!auth) return code(kActivationUnavailable);
  // The activation lock stays held through the insertions. set_activation needs it too, so it
  // cannot clear the tables between this check and the inserts.
  if (!(*auth)->activation || *(*auth)->activation != session.activation) return code(kRetired);
  auto sessions = sessions_.lock();
  if (!sessions) return code(kSessionUnavailable);
  auto sources = vault_sources_.lock();
  if (!sources) return code(kSourceUnavailable);
  auto leases = agent_leases_.lock();
  if (!leases) return code(kSessionUnavailable);
  auto released = released_agent_leases_.lock();
  if (!released) return code(kSessionUnavailable);
  // Measured again once the locks are held, so time spent waiting for them counts against the
  // budget.
  if (over_budget(started)) return code(kSourceUnavailable);
  // Pruning first means an expired entry neither bars its run nor counts towards the limit below.
  prune_released(**released, steady_clock::now());
  // A run the host released may not be lent to again until its entry expires.
  if ((*released)->contains(ReleasedLeaseKey{generation, run_id})) return code(kSourceUnavailable);
  // A full table takes no entry for a newly released run, so the check above could miss that run.
  // While the table is full every commit is refused, even a repeat of an existing lease.
  if ((*released)->size() >= kReleasedLeaseLimit) return code(kSessionLimit);
  const AgentLeaseKey key{generation, run_id, session.stable_id};
  // A repeated acquisition gets the session id it already has, provided the stored session equals
  // the new one. If that session is gone or differs, the answer is stale and the lease stays until
  // it is released.
  if (auto existing = (*leases)->find(key); existing != (*leases)->end()) {
    auto held = (*sessions)->find(existing->second);
    if (held != (*sessions)->end() && held->second == session) return existing->second;
    return code(kSourceStale);
  }
  // Reached only for a new lease, so with 32 held, repeats still succeed and only a further
  // document is refused.
  if ((*leases)->size() >= kAgentLeaseLimit) return code(kSessionLimit);
  std::string session_id = random_id();
  (**sessions)[session_id] = std::move(session);
  // Reader documents come without a source and get no vault binding.
  if (source) (**sources)[session_id] = std::move(*source);
  (**leases)[key] = session_id;
  return session_id;
}

// Takes the same locks as the commit, in the same order but without the activation, which it does
// not need. A commit therefore runs wholly before a release, and its lease is dropped, or wholly
// after it, and meets the released entry.
core::Status<> ReaderBridge::release_agent_sources(const std::string& generation,
                                                   const std::optional<std::string>& run_id) {
  auto sessions = sessions_.lock();
  if (!sessions) return code(kSessionUnavailable);
  auto sources = vault_sources_.lock();
  if (!sources) return code(kSourceUnavailable);
  auto leases = agent_leases_.lock();
  if (!leases) return code(kSessionUnavailable);
  auto released = released_agent_leases_.lock();
  if (!released) return code(kSessionUnavailable);
  const auto now = steady_clock::now();
  prune_released(**released, now);
  // The run is recorded even if it holds no lease yet, since its acquisition may still be on its
  // way to the commit.
  if (run_id) {
    const ReleasedLeaseKey key{generation, *run_id};
    // A full table still renews the entry it has, never grows.
    if ((*released)->size() < kReleasedLeaseLimit || (*released)->contains(key))
      (**released)[key] = now;
  } else {
    // Releasing a whole generation also forgets its released runs, which frees their places in the
    // table.
    std::erase_if(**released,
                  [&](const auto& entry) { return std::get<0>(entry.first) == generation; });
  }
  for (auto it = (*leases)->begin(); it != (*leases)->end();) {
    const auto& [lease_generation, lease_run, document] = it->first;
    // Without a run id only the generation has to match, so the leases of all its runs go.
    if (lease_generation != generation || (run_id && lease_run != *run_id)) {
      ++it;
      continue;
    }
    (*sessions)->erase(it->second);
    (*sources)->erase(it->second);
    // The lease is erased last because it holds the session id used by the two erasures above;
    // erase returns the next valid position.
    it = (*leases)->erase(it);
  }
  return {};
}

}  // namespace ostrel::desktop
