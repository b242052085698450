#pragma once
// ReaderBridge: the desktop program's reader state, one per program, made at
// start-up around the reader store and managed for the program's life.
//
// It holds the live sessions (files the UI may read, each checked against
// what the file looked like when it was registered), the vault documents
// behind task-source sessions, the sources lent to the agent host, the paths
// the last drop authorized, and the reader activation digest. The digest is
// the reader's generation: everything records the digest it was made under,
// a change of digest clears all of it, and without one nothing opens
// ("reader_not_active").
//
// Every table has its own poisonable lock; there is none around the whole.
// Lock order, when several are held: drop_authorization, sessions,
// vault_sources, agent_leases, released_agent_leases. vault_owner,
// derived_saves and persistence_leases are taken alone. File and database
// work is done before any of them is taken.
#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/desktop/ports/context_sources.hpp"
#include "apps/desktop/ports/reader_derived_saves.hpp"
#include "apps/desktop/ports/reader_session_files.hpp"
#include "apps/desktop/ports/reader_task_sources.hpp"
#include "apps/desktop/ports/tabra_source_snapshot.hpp"
#include "apps/desktop/reader/reader_open_ingress.hpp"
#include "apps/desktop/reader/reader_output_ledger.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/json.hpp"
#include "platform/core/naming_ids.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app_spec.hpp"

namespace ostrel::reader {
class KnowledgeReaderStore;
}

namespace ostrel::desktop {

class VaultDocuments;

// Limits of the open flow.
inline constexpr std::size_t kViewerSessionLimit = 8;  // sessions beyond the agent's
inline constexpr std::uint64_t kSessionReadLimit = 64ULL * 1024 * 1024 + 1;
inline constexpr std::uint64_t kContextDocumentLimit = 8ULL * 1024 * 1024;
inline constexpr int kDropAcceptAttempts = 20;
inline constexpr std::chrono::milliseconds kDropAcceptRetry{10};
// Limits of the sources lent to agent runs.
inline constexpr std::size_t kAgentLeaseLimit = 32;  // all generations together
inline constexpr std::size_t kReleasedLeaseLimit = 4096;
inline constexpr std::chrono::seconds kReleasedLeaseTtl{300};
inline constexpr std::chrono::seconds kAgentAcquireBudget{21};

struct DropAuthorizationState {
  std::optional<std::string> activation;
  std::map<std::filesystem::path, std::string> dropped;  // path → digest at the drop
};

// Points between the steps of the open flow and the checked reads where a
// test may change the file or the activation.
enum class ReaderCheckpoint {
  registration_resolved,  // the store resolved the file; no lock taken yet
  bytes_checked,          // read_session_bytes: first check done, nothing read
  bytes_read,             // read_session_bytes: read done, second check not yet
  dialog_answered,        // an open dialog returned, before the digest is read again
  context_checked,        // context_document: file checked, nothing read
  properties_patched,     // local properties patch stored, locks released
  derived_created,        // a derived output's temporary file is created, nothing written
  derived_temporary,      // a derived output's temporary file is written and synced
  derived_linked,         // a derived output is linked under its name, directory not synced
};

struct RegisteredFile;  // file_actions.hpp

// Whether a candidate is Markdown (true) or Word (false); the candidate
// must hash to its digest and fit the source's format.
core::Result<bool> validate_derived_candidate(const PdfSession& source,
                                              std::span<const std::uint8_t> bytes,
                                              const std::string& candidate_digest,
                                              const std::optional<core::Json>& reviewed_draft);

class ReaderBridge final : public ReaderOpenTarget,
                           public ReaderSessionFiles,
                           public ReaderAgentSources,
                           public ReaderFileIds,
                           public ReaderTaskSources,
                           public ReaderDerivedSaves {
 public:
  using AgentLeaseKey = std::tuple<std::string, std::string, std::string>;
  using ReleasedLeaseKey = std::tuple<std::string, std::string>;

  explicit ReaderBridge(std::shared_ptr<reader::KnowledgeReaderStore> store);

  reader::KnowledgeReaderStore& store() const { return *store_; }
  const std::shared_ptr<reader::KnowledgeReaderStore>& shared_store() const { return store_; }

  // ---- activation and drops ----
  void set_activation(std::optional<std::string> digest);
  // "reader_activation_unavailable" (poisoned), "reader_not_active".
  core::Result<std::string> active_digest() override;
  void handle_native_drop(const webview::DragDropEvent& event);
  void attach_vault_owner(const std::shared_ptr<VaultDocuments>& vaults);

  // ---- sessions ----
  core::Result<ReaderPdfSelection> register_pdf_path(const std::filesystem::path& path,
                                                     const std::string& digest) override;
  core::Result<ReaderPdfSelection> register_pdf_path_with_context(
      const std::filesystem::path& path, const std::string& digest,
      const std::string& intent_item_id, const std::string& origin, std::uint64_t received_at,
      std::optional<std::string> expected_stable_id);
  core::Result<std::vector<std::uint8_t>> read_session_bytes(const std::string& session_id);
  core::Result<PdfSession> session_snapshot(const std::string& session_id) override;
  core::Status<> release_viewport_source(const std::string& session_id) override;
  core::Status<> ensure_session_current(const std::string& session_id,
                                        const PdfSession& expected) override;
  // Sessions that no agent lease names, with their vault sources: the UI's
  // own, which a page that reloads or navigates can no longer name.
  void release_viewer_sessions();
  std::size_t session_count();

  // ---- task-source and agent checks used by the session commands ----
  core::Status<> validate_vault_source(const std::string& session_id);
  core::Status<> validate_context_revision(const std::string& session_id);
  core::Result<std::optional<std::string>> tabra_revision_hint(const std::string& session_id);

  // ---- document-task sources (reader_tabra_sources.cpp) ----
  // The vault document behind a session: the one it was opened on, or the
  // vault owner of a reader Markdown file; none for a plain reader file.
  core::Result<std::optional<VaultTabraSource>> vault_source_for(
      const std::string& session_id) override;
  // Opens a vault document, at the version and digest the caller saw, as a
  // viewer session that is also a task source.
  core::Result<ReaderPdfSelection> open_vault_tabra(const std::shared_ptr<VaultDocuments>& vaults,
                                                    const std::string& recent_id,
                                                    const std::string& stable_id,
                                                    const std::string& source_version,
                                                    const std::string& content_digest) override;
  // A fresh snapshot of the session's document, its bytes included; never cached.
  core::Result<TabraSourceSnapshot> tabra_source_snapshot(const std::string& session_id) override;
  // The reader's ledger of task outputs over its store, the port app/
  // manages for it; the bridge keeps it alive.
  static std::shared_ptr<ReaderOutputLedger> output_ledger(
      const std::shared_ptr<ReaderBridge>& bridge) {
    return {bridge, &bridge->ledger_};
  }
  // The document id of a session that holds the vault document
  // (recent_id, stable_id): "source_unavailable", "scope_denied", and the
  // vault check's codes.
  core::Result<std::string> vault_tabra_identity(const std::string& session_id,
                                                 const std::string& recent_id,
                                                 const std::string& stable_id) override;

  // ---- sources lent to agent runs (reader_agent_sources.cpp) ----
  // A reader document at the context revision the host expects ("sha256:…"),
  // lent to (generation, run): the session id. Only md and docx of at most
  // 6 MiB; a repeated acquisition of an unchanged document is the same lease.
  core::Result<std::string> acquire_agent_source(const std::string& generation,
                                                 const std::string& run_id,
                                                 const std::string& document_id,
                                                 const std::string& expected_revision) override;
  // A vault document at the version pair the host expects (the JSON text
  // ["version", "sha256:…"]): the session id and the vault document id.
  core::Result<std::pair<std::string, std::string>> acquire_agent_vault_source(
      const std::string& generation, const std::string& run_id,
      const std::shared_ptr<VaultDocuments>& vaults, const std::string& recent_id,
      const std::string& stable_id, const std::string& expected_version) override;
  // Registers an acquired session as the lease of (generation, run, its
  // document), once, within the acquisition's budget from `started`.
  core::Result<std::string> commit_agent_source(const std::string& generation,
                                                const std::string& run_id, PdfSession session,
                                                std::optional<VaultTabraSource> source,
                                                std::chrono::steady_clock::time_point started);
  // Drops the leases of one run (which then may not acquire again for
  // kReleasedLeaseTtl) or, with no run, of the whole generation.
  core::Status<> release_agent_sources(const std::string& generation,
                                       const std::optional<std::string>& run_id) override;

  // ---- agent context sources (reader_context_sources.cpp) ----
  // {"binary": {"bytes", "name"}, "complete": true} of a reader document of
  // at most 8 MiB, read twice-checked against the file and the activation.
  core::Result<core::Json> context_document(const std::string& document_id) override;
  core::Status<> context_identity(const std::string& document_id,
                                  const std::string& session_id) override;
  core::Result<std::string> context_revision(const std::string& document_id) override;
  core::Result<std::string> context_file_name(const std::string& document_id) override;
  // The stable id of a file at `path` the reader store resolves; none else.
  std::optional<std::string> reader_file_id(const std::string& path) override;

  // ---- local content properties (reader_local_properties.cpp) ----
  // Both answer the property snapshot as JSON text. `action` holds the
  // property subsystem's action value.
  core::Result<std::string> properties_snapshot(const std::string& stable_id,
                                                const std::string& session_id);
  core::Result<std::string> patch_local_properties(const std::string& stable_id,
                                                   const std::string& session_id,
                                                   std::uint64_t expected_revision,
                                                   const std::string& expected_source,
                                                   const std::any& action);

  // ---- open paths and intents ----
  core::Result<std::size_t> enqueue_open_paths(const std::vector<std::string>& paths,
                                               const std::string& origin) override;
  // One result per pending intent, in order: {"status", "selection",
  // "errorCode", "displayName"}.
  core::Result<core::OrderedJson> drain_open_intents(const std::string& digest);
  core::Result<ReaderPdfSelection> accept_authorized_pdf_path(const std::filesystem::path& path);

  // ---- file actions (reader_registered_file.cpp) ----
  // The check of a registered file: the locks for the digest and the
  // session, released before the store's checks; nothing stays locked.
  core::Result<RegisteredFile> check_registered_file(const std::string& stable_id,
                                                     const std::string& revision_hint,
                                                     const std::optional<std::string>& session_id);
  // After a rename: every session of the file shows its new path.
  core::Status<> move_session_paths(const std::string& stable_id,
                                    const std::filesystem::path& path);

  // ---- derived document saves (reader_derived_save.cpp) ----
  // The session, when its file still hashes to `before_digest` and its
  // revision hint is still `source_hint`.
  core::Result<PdfSession> check_derived_source(const std::string& session_id,
                                                const std::string& before_digest,
                                                const std::string& source_hint) override;
  // validate_derived_candidate below.
  core::Result<bool> validate_derived_candidate(
      const PdfSession& source, std::span<const std::uint8_t> bytes,
      const std::string& candidate_digest,
      const std::optional<core::Json>& reviewed_draft) override;
  // Writes `bytes` beside the target and publishes them under the target's
  // name by an exclusive hard link, after re-checking the source under the
  // activation and session locks. Never replaces a file. Codes up to a
  // failed link mean nothing was published; "derived_result_unknown" means
  // the name exists but its durability was not confirmed.
  core::Status<> write_derived_exclusive(const std::filesystem::path& target,
                                         std::span<const std::uint8_t> bytes,
                                         const DerivedSourceCheck& source) override;

  // ---- revision persistence tables (reader_persistence_tables.cpp) ----
  // Runs `body` while the activation and then the session table are held,
  // once the live session under `session_id` equals `expected`:
  // "reader_activation_unavailable", "reader_generation_retired",
  // "reader_session_unavailable", "reader_file_changed".
  core::Status<> with_session_held(const std::string& session_id, const PdfSession& expected,
                                   const std::function<core::Status<>()>& body) override;
  // Whether the session table holds the id ("source_unavailable").
  core::Result<bool> holds_session(const std::string& session_id) override;
  // The vault binding registered for the session, if any ("source_unavailable").
  core::Result<std::optional<VaultTabraSource>> registered_vault_source(
      const std::string& session_id) override;
  // The vault owner set at start-up ("source_unavailable" when unset or gone).
  core::Result<std::shared_ptr<VaultDocuments>> vault_owner() override;
  // Puts a released session back, with its binding ("source_unavailable").
  core::Status<> restore_session(const std::string& session_id, const PdfSession& session,
                                 const std::optional<VaultTabraSource>& binding) override;
  // The lease kept for an operation id, if any ("source_unavailable").
  core::Result<std::optional<PersistenceLease>> persistence_lease(
      const std::string& operation_id) override;
  // Keeps the lease, first dropping the leases expired at its `taken_at` and
  // the oldest past kPersistenceLeaseLimit ("source_unavailable").
  core::Status<> keep_persistence_lease(const std::string& operation_id,
                                        PersistenceLease lease) override;

  // ---- fault points for tests ----
  void set_checkpoint(std::function<void(ReaderCheckpoint)> checkpoint);
  void checkpoint(ReaderCheckpoint point);

 protected:
  core::Status<> claim_derived_save(const std::string& operation_id) override;
  void end_derived_save(const std::string& operation_id) override;

 private:
  static constexpr core::LockRank kDropRank{"reader bridge", 1, "drop authorization"};
  static constexpr core::LockRank kSessionsRank{"reader bridge", 2, "sessions"};
  static constexpr core::LockRank kVaultSourcesRank{"reader bridge", 3, "vault sources"};
  static constexpr core::LockRank kAgentLeasesRank{"reader bridge", 4, "agent leases"};
  static constexpr core::LockRank kReleasedLeasesRank{"reader bridge", 5, "released agent leases"};
  core::Guarded<std::map<std::string, PdfSession>> sessions_{kSessionsRank};
  core::Guarded<std::map<std::string, VaultTabraSource>> vault_sources_{kVaultSourcesRank};
  core::Guarded<std::weak_ptr<VaultDocuments>> vault_owner_;
  core::Guarded<std::map<AgentLeaseKey, std::string>> agent_leases_{kAgentLeasesRank};
  core::Guarded<std::map<ReleasedLeaseKey, std::chrono::steady_clock::time_point>>
      released_agent_leases_{kReleasedLeasesRank};
  core::Guarded<DropAuthorizationState> drop_authorization_{kDropRank};
  core::Guarded<std::set<std::string>> derived_saves_;
  core::Guarded<std::map<std::string, PersistenceLease>> persistence_leases_;
  std::shared_ptr<reader::KnowledgeReaderStore> store_;
  StoreOutputLedger ledger_;

  std::mutex checkpoint_mutex_;
  std::shared_ptr<const std::function<void(ReaderCheckpoint)>> checkpoint_;
};

// A new version 4 UUID, hyphenated (36 characters) or as 32 hex digits.
using core::random_uuid_v4;
std::string random_id();
// "sha256:" and 64 hexadecimal digits of either case.
bool valid_sha256(std::string_view text);
// Session ids as the commands take them: exactly 32 hexadecimal digits.
bool valid_session_id(std::string_view text);
// "{modified_ms}:{byte_size}".
std::string revision_hint(std::uint64_t byte_size, std::uint64_t modified_ms);
// The id a vault document has as a reader document: SHA-256 of the compact
// JSON array [recentId, stableId], its first 16 bytes as a version 4 UUID.
std::string vault_document_id(const std::string& recent_id, const std::string& stable_id);

}  // namespace ostrel::desktop
