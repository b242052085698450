/*
 * Overwrites a session's own file with a reviewed candidate and keeps a ledger row from which an
 * interrupted write can be settled. persist_revision_candidate first replays a known operation,
 * then reserves a row, writes under a permit and hands over to reconcile_revision_persistence.
 * That function compares the target's digest with the row, installs the draft if needed and closes
 * the row; queries use it too. persistence_result then opens the output as a session and keeps a
 * lease, so a repeated call can return the same selection. A process-wide set of running operation
 * ids stops a query from settling a write still under way.
 */
#include "apps/desktop/tasks/revision_persistence.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::tasks {
namespace {

using reply_codes::kFileChanged;
using reply_codes::kResultUnknown;
using reply_codes::kScopeDenied;
using reply_codes::kSourceUnavailable;

namespace fs = std::filesystem;
using reader::DerivedDocxReceipt;
using reader::RevisionWrite;
using Clock = std::chrono::steady_clock;

// The mutex guards both functions. An empty clock means the steady clock, and an empty written
// hook means that the checkpoint succeeds at once.
struct Hooks {
  std::mutex mutex;
  std::function<Clock::time_point()> clock;
  std::function<core::Status<>()> written;
};
// Never destroyed, like the table below: a write on a pool thread may
// still be finishing while the program's statics are torn down at exit.
Hooks& hooks() {
  static auto* h = new Hooks();
  return *h;
}
// An installed clock runs while the mutex is held, so it must not call now() or either setter:
// std::mutex is not recursive.
Clock::time_point now() {
  std::lock_guard lock(hooks().mutex);
  return hooks().clock ? hooks().clock() : Clock::now();
}
// The hook is copied under the lock and called outside it, so a hook that blocks does not hold up
// now() or the setters.
core::Status<> written_checkpoint() {
  std::function<core::Status<>()> hook;
  {
    std::lock_guard lock(hooks().mutex);
    hook = hooks().written;
  }
  if (hook) return hook();
  return {};
}

// Operation ids whose in-place write runs in this process now; a pending
// row of any other id has no writer and may be settled from its target.
core::Guarded<std::set<std::string>>& writes_in_flight() {
  static auto* set = new core::Guarded<std::set<std::string>>();
  return *set;
}
// Marks an operation as being written for the lifetime of the object, so early returns and
// exceptions clear the mark as well. It cannot be copied, since a copy's destructor would remove
// the id while the original still stands for it.
class InFlight {
 public:
  explicit InFlight(std::string id) : id_(std::move(id)) {
    (void)writes_in_flight().with([&](auto& set) { set.insert(id_); });
  }
  ~InFlight() {
    (void)writes_in_flight().with([&](auto& set) { set.erase(id_); });
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::string id_;
};
bool in_flight(const std::string& operation_id) {
  auto found = writes_in_flight().with([&](auto& set) { return set.contains(operation_id); });
  // An unusable table cannot tell: assume a writer and settle nothing.
  return !found || *found;
}

core::Json sorted(const core::OrderedJson& value) {
  auto parsed = core::parse_json(value.dump());
  return parsed ? *parsed : core::Json();
}

// None covers any failed read. Callers take it as "cannot tell" and leave the row pending.
std::optional<std::string> read_digest(const std::string& path) {
  // The file layer's read the reader store is given (reader_neighbours.cpp).
  auto copy = kb::read_generated_copy(path);
  if (!copy) return std::nullopt;
  return copy->snapshot.fingerprint;
}

// The draft an in-place Markdown write installs: the reviewed one, or a
// fresh suggest-mode draft whose baseline and draft are the candidate.
core::Result<reader::RevisionDraft> new_draft(const PersistRevisionRequest& request) {
  const std::string text(request.bytes.begin(), request.bytes.end());
  // The bytes must be UTF-8 even when a reviewed draft is supplied, because the test comes before
  // that branch.
  if (!core::is_valid_utf8(text)) return code("derived_request_invalid");
  if (request.reviewed_draft) {
    auto draft = reader::RevisionDraft::from_json_text(request.reviewed_draft->dump());
    if (!draft) return code("derived_request_invalid");
    return std::move(*draft);
  }
  // For a candidate "abc", baseline and draft are both "abc", baseHash is the digest given for the
  // candidate, and there are no anchors: the new text starts out with nothing left to review.
  core::OrderedJson fresh = core::OrderedJson::object();
  fresh["version"] = 1;
  fresh["mode"] = "suggest";
  fresh["baseline"] = text;
  fresh["draft"] = text;
  fresh["baseHash"] = request.candidate_digest;
  fresh["revisionAnchors"] = core::OrderedJson::array();
  return reader::RevisionDraft{std::move(fresh)};
}

// Writes the candidate over the session's file while the activation and
// the session stay as they were checked. `attempted` is set just before
// the first byte may reach the disk.
core::Status<> write_in_place(ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger,
                              const PersistRevisionRequest& request, const PdfSession& source,
                              const RevisionWrite& row,
                              const std::optional<VaultTabraSource>& binding,
                              const std::optional<reader::RevisionDraft>& draft,
                              const std::optional<std::string>& expected_token, bool& attempted) {
  // The source was checked before the reservation and the permit; this repeats the check right
  // before the write. The steps that follow run inside with_session_held, against the session
  // captured earlier.
  OSTREL_TRY(
      bridge.check_derived_source(request.session_id, request.source_digest, request.source_hint));
  return bridge.with_session_held(request.session_id, source, [&]() -> core::Status<> {
    if (binding) {
      if (!binding->owner) return code(kSourceUnavailable);
      std::optional<kb::versions::RevisionDraft> kb_draft;
      // The draft is converted before `attempted` is set, so a draft the vault cannot take is
      // recorded as a plain failure with the file untouched.
      if (draft) kb_draft = OSTREL_TRY(vault_revision_draft(*draft));
      attempted = true;
      // The bytes, the expected draft token and the new draft go to the vault in one call, so this
      // path makes no separate draft write to the reader ledger.
      OSTREL_TRY(binding->owner->persist_tabra_revision_bytes(
          binding->recent_id, binding->stable_id, request.source_digest, request.bytes,
          expected_token, kb_draft));
      return written_checkpoint();
    }
    struct stat st {};
    if (::lstat(source.path.c_str(), &st) != 0) return code(kFileChanged);
    // Device and inode come from the file as it is now, digest, size and time from the checked
    // request and session. Device 2049 and inode 131 give "unix:2049:131".
    kb::FileIdentitySnapshot expected{
        "unix:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino),
        request.source_digest, source.byte_size, source.modified_ms};
    auto bound = kb::ScopedFileWrite::bind(source.path.string(), expected);
    if (!bound) return code(kFileChanged);
    attempted = true;
    auto applied = bound->apply(request.bytes);
    // There are three outcomes: an error means the result is unknown; a value means the write did
    // not go through cleanly, true for unknown and false for a changed file; an empty value is
    // success and goes on.
    if (!applied) return code(kResultUnknown);
    if (*applied) return code(**applied ? kResultUnknown : kFileChanged);
    OSTREL_TRY_VOID(written_checkpoint());
    // The draft follows the bytes, so a stop in between leaves the new file with its old draft.
    // The row carries the new draft, and reconcile_revision_persistence installs it from there.
    if (draft) OSTREL_TRY(ledger.write_markdown_revision(row.local_id, *draft, expected_token));
    return {};
  });
}

// A failed attempt is recorded as failed only when the target provably
// still holds the bytes the task read.
core::Status<> record_revision_write_failure(ReaderOutputLedger& ledger,
                                             const std::string& operation_id,
                                             const std::string& target, bool attempted,
                                             const std::string& source_digest,
                                             const std::string& candidate_digest) {
  // With source digest aa and candidate bb, reading aa proves that nothing changed and the row is
  // failed; bb, another digest or an unreadable file leaves it pending. If both digests are equal,
  // the file cannot show whether the write happened. When no write was attempted, the row is
  // failed without a look at the file.
  if (attempted) {
    if (source_digest == candidate_digest) return {};
    const auto digest = read_digest(target);
    if (!digest || *digest != source_digest) return {};
  }
  return ledger.fail_revision_write(operation_id);
}

}  // namespace

core::Json RevisionPersistence::to_json() const {
  core::Json out = core::Json::object();
  out["disposition"] = disposition;
  out["documentId"] = document_id;
  out["receipt"] = sorted(receipt.to_json());
  if (selection) out["selection"] = sorted(selection->to_json());
  return out;
}

// Passing an empty function brings the steady clock back.
void set_persistence_clock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(hooks().mutex);
  hooks().clock = std::move(clock);
}

void set_revision_write_checkpoint(std::function<core::Status<>()> checkpoint) {
  std::lock_guard lock(hooks().mutex);
  hooks().written = std::move(checkpoint);
}

// A live session is preferred. Otherwise the operation's lease supplies the source session, which
// matters after an in-place save, since persistence_result releases that session before opening
// the output.
core::Result<PdfSession> persistence_session(ReaderDerivedSaves& bridge,
                                             const std::string& session_id,
                                             const std::string& operation_id) {
  if (auto live = bridge.session_snapshot(session_id)) return std::move(*live);
  const auto lease = OSTREL_TRY(bridge.persistence_lease(operation_id));
  // The lease must belong to the same session, and an age equal to kPersistenceLeaseLife already
  // counts as expired.
  if (!lease || lease->session_id != session_id || now() - lease->taken_at >= kPersistenceLeaseLife)
    return code("reader_session_missing");
  const std::string active = OSTREL_TRY(bridge.active_digest());
  // A lease taken under another activation is refused, so an old operation cannot bring its
  // session back after the reader has moved on.
  if (active != lease->session.activation) return code("reader_generation_retired");
  return lease->session;
}

// The session's registered binding comes first. Without one, a row decides: its two vault ids are
// joined with the current vault owner, and a row lacking either id means a plain file. With
// neither, the bridge is asked for the session's source.
core::Result<std::optional<VaultTabraSource>> stored_vault_binding(
    ReaderDerivedSaves& bridge, const std::string& session_id,
    const std::optional<RevisionWrite>& row) {
  if (auto registered = OSTREL_TRY(bridge.registered_vault_source(session_id))) return registered;
  if (!row) return bridge.vault_source_for(session_id);
  if (!row->vault_recent_id || !row->vault_stable_id) return std::optional<VaultTabraSource>();
  auto owner = OSTREL_TRY(bridge.vault_owner());
  return std::optional<VaultTabraSource>(
      VaultTabraSource{*row->vault_recent_id, *row->vault_stable_id, "", "", std::move(owner)});
}

// Needs a live session, with no fallback to a lease. A plain file passes on that alone; a vault
// document also needs an owner that still knows the vault's root.
core::Status<> authorize_persistence_source(ReaderDerivedSaves& bridge,
                                            const std::string& session_id) {
  OSTREL_TRY(bridge.session_snapshot(session_id));
  const auto binding = OSTREL_TRY(stored_vault_binding(bridge, session_id, std::nullopt));
  if (binding && (!binding->owner || !binding->owner->vault_root(binding->recent_id)))
    return code(kSourceUnavailable);
  return {};
}

namespace {

// Opens the output of a committed receipt as a reader session: a plain
// file under the source's activation, a vault document as a task source.
core::Result<ReaderPdfSelection> open_output(ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger,
                                             const PdfSession& source,
                                             const reader::LocalFileRecord& output,
                                             const DerivedDocxReceipt& receipt,
                                             const std::optional<VaultTabraSource>& binding) {
  if (!binding) return bridge.register_pdf_path(fs::path(output.locator), source.activation);
  if (!binding->owner) return code(kSourceUnavailable);
  VaultDocuments& vaults = *binding->owner;
  auto root = vaults.vault_root(binding->recent_id);
  if (!root) return code(kSourceUnavailable);
  std::error_code error;
  const fs::path path(output.locator);
  // canonical resolves symbolic links, so a result that differs from the stored path means that
  // the path passes through a link or is not in plain form, and it is refused below.
  const fs::path canonical = fs::canonical(path, error);
  if (error) return code(kSourceUnavailable);
  // With root /v, /v/a/b.md gives a/b.md and is accepted, while /w/x.md gives ../w/x.md and is
  // refused. The first component is compared whole, so a file named "..notes" still passes.
  const fs::path relative = path.lexically_relative(*root);
  if (canonical != path || relative.empty() || *relative.begin() == ".." ||
      !core::is_valid_utf8(relative.string()))
    return code(kScopeDenied);
  const std::string rel = relative.generic_string();
  // The document is looked up together with the receipt's output digest, and the reader's file id
  // is bound to it before the session is opened at the document's current revision and digest.
  const std::string vault_stable_id =
      OSTREL_TRY(vaults.output_document(binding->recent_id, rel, receipt.output_digest));
  OSTREL_TRY(ledger.bind_markdown_owner(output.stable_id, binding->recent_id, vault_stable_id));
  const TabraVersion version =
      OSTREL_TRY(tabra_version(vaults, binding->recent_id, vault_stable_id));
  return bridge.open_vault_tabra(binding->owner, binding->recent_id, vault_stable_id,
                                 version.revision, version.digest);
}

}  // namespace

core::Result<RevisionPersistence> persistence_result(ReaderDerivedSaves& bridge,
                                                     ReaderOutputLedger& ledger,
                                                     const std::string& session_id,
                                                     const DerivedDocxReceipt& receipt,
                                                     const std::string& disposition,
                                                     const std::optional<RevisionWrite>& row) {
  const PdfSession source =
      OSTREL_TRY(persistence_session(bridge, session_id, receipt.operation_id));
  // A pending, failed or conflicting receipt is still a valid answer: it goes back with the
  // source's document id and no selection, and nothing is opened.
  if (receipt.status != "committed")
    return RevisionPersistence{receipt, disposition, source.stable_id, std::nullopt};
  const auto binding = OSTREL_TRY(stored_vault_binding(bridge, session_id, row));
  if (binding && (!binding->owner || !binding->owner->vault_root(binding->recent_id)))
    return code(kSourceUnavailable);
  if (!receipt.output_stable_id || receipt.output_stable_id->empty()) return code(kResultUnknown);
  const reader::LocalFileRecord output = OSTREL_TRY(ledger.file_by_id(*receipt.output_stable_id));
  // The ledger's record of the output must still carry the digest on the receipt; a file recorded
  // with other content since then is not opened as this result.
  if (output.content_digest != receipt.output_digest) return code(kFileChanged);

  // If the session opened for this operation is still held, it is returned again, so repeated
  // queries do not open one session after another.
  if (const auto leased = OSTREL_TRY(bridge.persistence_lease(receipt.operation_id))) {
    const ReaderPdfSelection& selection = leased->selection;
    const bool live = OSTREL_TRY(bridge.holds_session(selection.session_id));
    if (live) return RevisionPersistence{receipt, disposition, selection.stable_id, selection};
  }

  const bool in_place = disposition == "in-place";
  // For an in-place save the old session shows the same file, so it is let go before the output is
  // opened. If opening fails it is restored from `source` and `binding`, and the opening error is
  // returned unless the restore fails too.
  if (in_place) OSTREL_TRY(bridge.release_viewport_source(session_id));
  auto opened = open_output(bridge, ledger, source, output, receipt, binding);
  if (!opened) {
    if (in_place && !bridge.restore_session(session_id, source, binding))
      return code(kSourceUnavailable);
    return core::fail(std::move(opened).error());
  }
  // The lease keeps the source session as well as the new selection: persistence_session uses the
  // first once the old session is gone, and the lookup above uses the second.
  OSTREL_TRY_VOID(bridge.keep_persistence_lease(
      receipt.operation_id, PersistenceLease{session_id, source, *opened, now()}));
  return RevisionPersistence{receipt, disposition, opened->stable_id, *opened};
}

core::Result<std::optional<RevisionPersistence>> reconcile_revision_persistence(
    ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger, const std::string& session_id,
    const std::string& operation_id) {
  const auto row = OSTREL_TRY(ledger.revision_write(operation_id));
  // No row means that the operation never reserved an in-place write. persist_revision_candidate
  // then goes on to make one, and a query answers none.
  if (!row) return std::optional<RevisionPersistence>();
  const PdfSession source = OSTREL_TRY(persistence_session(bridge, session_id, operation_id));
  // The session must be on the very file the row names; otherwise one session could settle another
  // file's write.
  if (source.path != fs::path(row->target_locator)) return code(kScopeDenied);
  const auto binding = OSTREL_TRY(stored_vault_binding(bridge, session_id, row));
  if (binding) {
    if (!binding->owner) return code(kSourceUnavailable);
    // For a vault document the path is also asked for at its current version, so a document that
    // has moved since the reservation is refused.
    const TabraVersion version =
        OSTREL_TRY(tabra_version(*binding->owner, binding->recent_id, binding->stable_id));
    const std::string path = OSTREL_TRY(binding->owner->tabra_document(
        binding->recent_id, binding->stable_id, version.revision, version.digest));
    if (fs::path(path) != fs::path(row->target_locator)) return code(kScopeDenied);
  }
  // Take source digest aa and output bb. A target reading bb finishes the row, aa fails it and cc
  // marks a conflict, the last two just when no write is in flight. An unreadable target changes
  // nothing. Equal source and output digests count as finished, since the output is compared
  // first.
  if (row->status == "pending") {
    const auto digest = read_digest(row->target_locator);
    if (!digest) return code(kResultUnknown);
    if (*digest != row->output_digest) {
      // Nobody writes this row now: the target tells what became of it.
      if (!in_flight(operation_id)) {
        if (*digest == row->source_digest) OSTREL_TRY(ledger.fail_revision_write(operation_id));
        else OSTREL_TRY(ledger.conflict_revision_write(operation_id));
      }
    } else {
      if (row->new_draft) {
        const auto again = OSTREL_TRY(stored_vault_binding(bridge, session_id, row));
        if (!again) {
          const auto current = OSTREL_TRY(ledger.read_markdown_revision(row->local_id));
          // A draft equal to the row's is not written again, so a repeat after an interrupted
          // settlement does not trip over the expected token, which names the draft before the
          // write.
          if (!current || !(current->draft == *row->new_draft))
            OSTREL_TRY(ledger.write_markdown_revision(row->local_id, *row->new_draft,
                                                      row->expected_draft_token));
        } else {
          if (!again->owner) return code(kSourceUnavailable);
          const auto draft = OSTREL_TRY(vault_revision_draft(*row->new_draft));
          OSTREL_TRY(again->owner->reconcile_tabra_revision_draft(
              again->recent_id, again->stable_id, row->output_digest, row->expected_draft_token,
              draft));
        }
      }
      // The row is closed after the draft is in place. The other order could leave a finished row
      // whose draft was never installed, with nothing pending to repair it.
      OSTREL_TRY(ledger.finish_revision_write(*row));
    }
  }
  // Read again because the steps above may have changed the status. A row still pending at this
  // point yields a receipt without a selection.
  const auto settled = OSTREL_TRY(ledger.revision_write(operation_id));
  if (!settled) return code(kResultUnknown);
  return std::optional<RevisionPersistence>(OSTREL_TRY(
      persistence_result(bridge, ledger, session_id, settled->receipt(), "in-place", settled)));
}

core::Result<std::optional<RevisionPersistence>> persist_revision_candidate(
    ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger, const DerivedSavePorts& ports,
    const PersistRevisionRequest& request) {
  // The replay must come before the source check: after a successful write the file holds the
  // output, so a repeated request would be measured against a source digest that is no longer on
  // disk.
  if (auto replay = OSTREL_TRY(
          reconcile_revision_persistence(bridge, ledger, request.session_id, request.operation_id)))
    return replay;
  const PdfSession source = OSTREL_TRY(
      bridge.check_derived_source(request.session_id, request.source_digest, request.source_hint));
  const bool markdown = OSTREL_TRY(bridge.validate_derived_candidate(
      source, request.bytes, request.candidate_digest, request.reviewed_draft));
  const auto copy =
      OSTREL_TRY(ledger.revision_copy_identity(source.path.string(), request.source_digest));
  // Without a copy identity for this path and digest the call returns none, with nothing reserved
  // or written.
  if (!copy) return std::optional<RevisionPersistence>();
  const TabraSourceSnapshot snapshot = OSTREL_TRY(bridge.tabra_source_snapshot(request.session_id));
  const auto binding = OSTREL_TRY(bridge.vault_source_for(request.session_id));
  std::optional<reader::RevisionDraft> draft;
  if (markdown) draft = OSTREL_TRY(new_draft(request));

  reader::RevisionWriteRequest reservation;
  reservation.operation_id = request.operation_id;
  reservation.source_stable_id = source.stable_id;
  reservation.target_path = source.path.string();
  reservation.source_digest = request.source_digest;
  reservation.source_hint = request.source_hint;
  reservation.output_digest = request.candidate_digest;
  // The old bytes, the old draft and its token are recorded in the row together with the new
  // draft, all before the file is touched.
  reservation.before_bytes = snapshot.bytes;
  reservation.expected_draft_token = snapshot.markdown_draft_token;
  if (snapshot.markdown_draft) {
    auto before = reader::RevisionDraft::from_json_text(snapshot.markdown_draft->dump());
    if (!before) return code("revision_draft_invalid");
    reservation.before_draft = std::move(*before);
  }
  reservation.new_draft = draft;
  if (binding) reservation.vault = reader::VaultReference{binding->recent_id, binding->stable_id};
  reservation.lineage = request.lineage;

  // The mark is set before the row exists. In the other order, a query between the two steps could
  // read the unchanged source and fail a write about to start. It stays set through the final
  // reconcile call.
  InFlight writing(request.operation_id);
  const auto row = OSTREL_TRY(ledger.reserve_revision_write(reservation));
  if (!row) return code("revision_copy_required");
  auto permit = ports.acquire_permit(request.fence);
  if (!permit) {
    // Nothing has touched the file, so the row can be failed directly, without the digest test
    // used after an attempted write.
    OSTREL_TRY(ledger.fail_revision_write(request.operation_id));
    return code("tabra_capability_unavailable");
  }
  bool attempted = false;
  // An exception also ends as an unknown result, so control reaches the permit release below;
  // `attempted` keeps the value it had when the exception was thrown.
  core::Status<> written = code(kResultUnknown);
  try {
    written = write_in_place(bridge, ledger, request, source, *row, binding, draft,
                             snapshot.markdown_draft_token, attempted);
  } catch (...) {
    written = code(kResultUnknown);
  }
  // Once the target holds the output the revision has happened: a permit
  // the runtime did not take back stays with its abandoned releases.
  (void)ports.release_permit(*permit);
  if (!written) {
    // If the failure cannot be recorded, that error is returned in place of the write's own.
    OSTREL_TRY(record_revision_write_failure(ledger, request.operation_id, source.path.string(),
                                             attempted, request.source_digest,
                                             request.candidate_digest));
    return core::fail(std::move(written).error());
  }
  // The row is still pending after a good write. This call sees the output digest on disk, closes
  // the row and opens the result, on the same path a later query would take.
  return reconcile_revision_persistence(bridge, ledger, request.session_id, request.operation_id);
}

core::Result<std::optional<RevisionPersistence>> query_revision_persistence(
    ReaderDerivedSaves& bridge, ReaderOutputLedger& ledger,
    const std::function<core::Result<std::string>()>& authorize_fence,
    const DerivedSavePorts& ports, const std::string& session_id, const std::string& operation_id) {
  // The fence is authorized first and then spent on a permit; if either is refused, the row is not
  // examined.
  const std::string fence = OSTREL_TRY(authorize_fence());
  const std::string permit = OSTREL_TRY(ports.acquire_permit(fence));
  core::Result<std::optional<RevisionPersistence>> settled = code(kResultUnknown);
  // Exceptions are caught so that the permit is released on this path too. Settling can write
  // drafts and ledger rows, so it runs while the permit is held.
  try {
    settled = reconcile_revision_persistence(bridge, ledger, session_id, operation_id);
  } catch (...) {
    settled = code(kResultUnknown);
  }
  auto released = ports.release_permit(permit);
  if (!settled) return settled;
  // A settled row is the answer; an unconfirmed release is retried by the
  // runtime bridge.
  (void)released;
  return settled;
}

}  // namespace ostrel::desktop::tasks
