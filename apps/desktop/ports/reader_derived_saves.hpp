#pragma once
// The reader as document tasks save a result through it: the derived copy
// published beside a reader session's source, a revision written in place
// into a generated copy, and the recovery of either from the reader store
// and the file on disk. Areas meet only through the ports of this folder,
// which include no area; app/ hands each area the other's implementation.
// The reader (ReaderBridge) implements this one and is managed under it.
//
// Sessions: the snapshots and the opening of a vault document come from
// ReaderSessions; `register_pdf_path` (a file of the active digest opened as
// a session), `release_viewport_source`,
// `holds_session` and `restore_session` (a released session put back with its
// vault binding). `with_session_held` runs a body while the activation and
// the session table are held, once the live session equals what the caller
// checked. Vault bindings: `vault_source_for` (the one a session was opened
// on, or the vault owner of a reader Markdown file), `registered_vault_source`
// (the binding alone) and `vault_owner`.
//
// Derived saves: one save of an operation id at a time in this process
// (`begin_derived_save`, "derived_result_unknown" while one runs,
// "derived_host_unavailable" when the table is unusable);
// `check_derived_source`, the session when its file still hashes to the
// digest and hint the task read; `validate_derived_candidate`, whether a
// candidate is Markdown (true) or Word (false); `write_derived_exclusive`,
// the output published by an exclusive link, never over a file ("derived_
// result_unknown" when the name exists but its durability is unconfirmed);
// beside a vault document the vault's store gives the link, so its
// listeners (the search index) hear of it at once. The record of those
// saves and of revision writes is the reader's ledger, a port of its own
// (ports/reader_output_ledger.hpp) that app/ manages beside this one.
// Persistence leases: the source session an opened output came from, kept
// per operation id for kPersistenceLeaseLife so a repeated request answers
// the same output; `persistence_lease` reads one, `keep_persistence_lease`
// stores one, first dropping the leases expired at its `taken_at` and, past
// kPersistenceLeaseLimit, the oldest. The table has its own lock, taken
// alone.
//
// Failures are the reader's codes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

// PdfSession, ReaderPdfSelection, TabraSourceSnapshot and the declaration
// of the vault owner come with the sessions' port.
#include "apps/desktop/ports/reader_sessions.hpp"

namespace ostrel::desktop {

// The vault document behind a session opened as a task source; it keeps
// its vault owner alive while it exists.
struct VaultTabraSource {
  std::string recent_id;
  std::string stable_id;
  std::string version;
  std::string content_digest;
  std::shared_ptr<VaultDocuments> owner;
  friend bool operator==(const VaultTabraSource&, const VaultTabraSource&) = default;
};

inline constexpr std::size_t kPersistenceLeaseLimit = 32;
inline constexpr std::chrono::seconds kPersistenceLeaseLife{300};

struct PersistenceLease {
  std::string session_id;  // the source session the save or query named
  PdfSession session;
  ReaderPdfSelection selection;
  std::chrono::steady_clock::time_point taken_at;
};

// What the publication of a derived output re-checks against.
struct DerivedSourceCheck {
  std::string session_id;
  std::string source_hint;
  PdfSession expected;
  std::string before_digest;
};

class ReaderDerivedSaves;

// The temporary of a derived output: ".ostrel-tabra-{uuid}.tmp" beside its
// target, created and locked through platform/core/locked_temporary.hpp,
// so the next save in that folder and the operation's recovery can tell
// an abandoned one by its lock and remove it.
inline constexpr std::string_view kDerivedTemporaryPrefix = ".ostrel-tabra-";
inline constexpr std::string_view kDerivedTemporarySuffix = ".tmp";

// One derived save of an operation id in this process; leaving the scope
// ends it, so a second save of the same id can start.
class DerivedSaveGuard {
 public:
  DerivedSaveGuard(std::string operation_id, std::shared_ptr<ReaderDerivedSaves> saves)
      : operation_id_(std::move(operation_id)), saves_(std::move(saves)) {}
  DerivedSaveGuard(DerivedSaveGuard&& other) noexcept = default;
  DerivedSaveGuard& operator=(DerivedSaveGuard&&) = delete;
  DerivedSaveGuard(const DerivedSaveGuard&) = delete;
  ~DerivedSaveGuard();
  const std::string& operation_id() const { return operation_id_; }

 private:
  std::string operation_id_;
  std::shared_ptr<ReaderDerivedSaves> saves_;
};

class ReaderDerivedSaves : public virtual ReaderSessions {
 public:
  ~ReaderDerivedSaves() override = default;

  static core::Result<DerivedSaveGuard> begin_derived_save(
      const std::shared_ptr<ReaderDerivedSaves>& saves, const std::string& operation_id) {
    OSTREL_TRY_VOID(saves->claim_derived_save(operation_id));
    return DerivedSaveGuard(operation_id, saves);
  }

  // "reader_activation_unavailable" (poisoned), "reader_not_active".
  virtual core::Result<std::string> active_digest() = 0;

  // ---- sessions ----
  virtual core::Result<ReaderPdfSelection> register_pdf_path(const std::filesystem::path& path,
                                                             const std::string& digest) = 0;
  virtual core::Status<> release_viewport_source(const std::string& session_id) = 0;
  virtual core::Result<bool> holds_session(const std::string& session_id) = 0;
  virtual core::Status<> restore_session(const std::string& session_id, const PdfSession& session,
                                         const std::optional<VaultTabraSource>& binding) = 0;
  virtual core::Status<> with_session_held(const std::string& session_id,
                                           const PdfSession& expected,
                                           const std::function<core::Status<>()>& body) = 0;

  // ---- vault bindings ----
  virtual core::Result<std::optional<VaultTabraSource>> vault_source_for(
      const std::string& session_id) = 0;
  virtual core::Result<std::optional<VaultTabraSource>> registered_vault_source(
      const std::string& session_id) = 0;
  virtual core::Result<std::shared_ptr<VaultDocuments>> vault_owner() = 0;

  // ---- derived outputs ----
  virtual core::Result<PdfSession> check_derived_source(const std::string& session_id,
                                                        const std::string& before_digest,
                                                        const std::string& source_hint) = 0;
  virtual core::Result<bool> validate_derived_candidate(
      const PdfSession& source, std::span<const std::uint8_t> bytes,
      const std::string& candidate_digest, const std::optional<core::Json>& reviewed_draft) = 0;
  virtual core::Status<> write_derived_exclusive(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes,
                                                 const DerivedSourceCheck& source) = 0;

  // ---- persistence leases ("source_unavailable" when the table is unusable) ----
  virtual core::Result<std::optional<PersistenceLease>> persistence_lease(
      const std::string& operation_id) = 0;
  virtual core::Status<> keep_persistence_lease(const std::string& operation_id,
                                                PersistenceLease lease) = 0;

 protected:
  // The save table behind begin_derived_save and DerivedSaveGuard.
  virtual core::Status<> claim_derived_save(const std::string& operation_id) = 0;
  virtual void end_derived_save(const std::string& operation_id) = 0;

 private:
  friend class DerivedSaveGuard;
};

inline DerivedSaveGuard::~DerivedSaveGuard() {
  if (saves_) saves_->end_derived_save(operation_id_);
}

}  // namespace ostrel::desktop
