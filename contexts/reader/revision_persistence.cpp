/*
 * Journals in-place rewrites of generated copies, so that an interrupted write can be told from a
 * finished one. reserve_revision_write checks the request against the file on disk and adds a
 * 'pending' row holding the old bytes. After the new file is in place, finish_revision_write
 * checks it against that row, then updates the copy's identity record and commits the row in one
 * transaction. The failure and conflict methods close a pending row the other ways. Methods here
 * take the database lock themselves, so a locked block has to end before another locking method is
 * called.
 */
#include "contexts/reader/revision_persistence.hpp"

#include "contexts/reader/derived_output.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/sql_support.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/fnv.hpp"
#include "platform/core/text.hpp"

namespace ostrel::reader {
namespace fs = std::filesystem;

namespace revision_persistence {

// The partial unique index allows one 'pending' row per target_locator, while settled rows for
// that path can pile up as history. It is what turns a second reservation of the same file into a
// UNIQUE failure. output_hint and committed_at stay NULL until the write is committed.
core::Status<core::SqliteError> migrate(core::Database& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS tabra_revision_write(operation_id TEXT PRIMARY "
      "KEY,source_stable_id TEXT NOT NULL,"
      "local_id TEXT NOT NULL,target_locator TEXT NOT NULL,source_digest TEXT NOT NULL,source_hint "
      "TEXT NOT NULL,"
      "output_digest TEXT NOT NULL,before_bytes BLOB NOT NULL,before_draft "
      "TEXT,expected_draft_token TEXT,"
      "new_draft TEXT,vault_recent_id TEXT,vault_stable_id TEXT,job_id TEXT NOT "
      "NULL,review_revision INTEGER NOT "
      "NULL,generation INTEGER NOT NULL,plan_digest TEXT NOT NULL,status TEXT NOT NULL "
      "CHECK(status IN "
      "('pending','committed','conflict','failed')),output_hint TEXT,committed_at INTEGER);"
      "CREATE UNIQUE INDEX IF NOT EXISTS tabra_revision_write_active ON "
      "tabra_revision_write(target_locator) WHERE "
      "status='pending';");
}

}  // namespace revision_persistence

namespace {

// Returned before a row is reserved: the bytes given or found on disk are not the ones the request
// was based on.
constexpr const char* kChanged = "reader_file_changed";
// Returned while finishing: the outcome cannot be confirmed, and the row is left 'pending' to be
// settled later.
constexpr const char* kUnknown = "derived_result_unknown";

}  // namespace

// A row still 'pending' is reported as "unknown"; the three settled states pass through unchanged.
// The output's identity is local_id, because a revision rewrites the copy under the identity it
// already has.
DerivedDocxReceipt RevisionWrite::receipt() const {
  std::string reported = "unknown";
  if (status == "committed" || status == "conflict" || status == "failed") reported = status;
  return DerivedDocxReceipt{
      operation_id,     reported,
      source_stable_id, source_digest,
      output_digest,    local_id,
      output_hint,      derived_output::display_name(fs::path(target_locator)),
      job_id,           review_revision,
      generation,       plan_digest};
}

// The caller must already hold the lock on db. A match needs the path and the platform key on the
// same identity record, plus a committed receipt with all four lineage columns filled. The digest
// may be the receipt's own or that of a committed revision: for a copy generated as D0 and later
// revised to D1, both D0 and D1 match, since finishing a revision leaves the receipt's digest
// alone.
ReaderResult<std::optional<std::string>> KnowledgeReaderStore::copy_identity_locked(
    core::Database& db, std::string_view target, const FileIdentitySnapshot& snapshot,
    std::string_view digest) {
  auto query = OSTREL_TRY(storage(core::bind_cached(
      db,
      "SELECT o.stable_id FROM local_file_object o JOIN derived_docx_receipt r ON "
      "r.output_stable_id=o.stable_id AND "
      "r.target_locator=o.locator WHERE o.locator=?1 AND o.platform_key=?2 AND "
      "r.status='committed' AND r.job_id IS "
      "NOT NULL AND r.review_revision IS NOT NULL AND r.generation IS NOT NULL AND r.plan_digest "
      "IS NOT NULL AND "
      "(r.output_digest=?3 OR EXISTS(SELECT 1 FROM tabra_revision_write w WHERE "
      "w.status='committed' AND "
      "w.local_id=o.stable_id AND w.target_locator=o.locator AND w.output_digest=?3)) LIMIT 1",
      target, snapshot.identity, digest)));
  // No matching row is an ordinary answer, not an error: the file is not a copy this store
  // recognises.
  if (!OSTREL_TRY(storage(query->step()))) return std::optional<std::string>();
  return std::optional<std::string>(query->column_text(0));
}

ReaderResult<std::optional<std::string>> KnowledgeReaderStore::revision_copy_identity(
    std::string_view target_path, std::string_view digest) {
  if (!neighbours_.read_generated_copy) return core::fail(ReaderError(kChanged));
  // The file is read before the lock is taken, so disk reading does not hold up the database. A
  // failed read and a digest mismatch give the same error.
  auto copy = neighbours_.read_generated_copy(target_path);
  if (!copy || copy->snapshot.content_hash != digest) return core::fail(ReaderError(kChanged));
  auto db = OSTREL_TRY(lock_db());
  // The path goes through utf8_lossy here just as it does when the journal row is written, so that
  // lookups and stored locators use the same text.
  return copy_identity_locked(*db, core::utf8_lossy(target_path), copy->snapshot, digest);
}

// Loads the row without before_bytes and before_draft, which stay in the table. An unknown
// operation id gives an empty optional.
ReaderResult<std::optional<RevisionWrite>> KnowledgeReaderStore::revision_write(
    std::string_view operation_id) {
  auto db = OSTREL_TRY(lock_db());
  auto q = OSTREL_TRY(storage(core::bind_cached(
      *db,
      "SELECT "
      "operation_id,source_stable_id,local_id,target_locator,source_digest,source_hint,output_"
      "digest,"
      "expected_draft_token,new_draft,vault_recent_id,vault_stable_id,job_id,review_revision,"
      "generation,"
      "plan_digest,status,output_hint FROM tabra_revision_write WHERE operation_id=?1",
      operation_id)));
  if (!OSTREL_TRY(storage(q->step()))) return std::optional<RevisionWrite>();
  RevisionWrite w;
  w.operation_id = q->column_text(0);
  w.source_stable_id = q->column_text(1);
  w.local_id = q->column_text(2);
  w.target_locator = q->column_text(3);
  w.source_digest = q->column_text(4);
  w.source_hint = q->column_text(5);
  w.output_digest = q->column_text(6);
  w.expected_draft_token = q->column_optional_text(7);
  // A stored draft that no longer parses fails the whole load instead of being passed off as "no
  // draft", which is what NULL means.
  if (auto text = q->column_optional_text(8)) {
    auto draft = RevisionDraft::from_json_text(*text);
    if (!draft) return core::fail(ReaderError("revision_draft_corrupt"));
    w.new_draft = std::move(*draft);
  }
  w.vault_recent_id = q->column_optional_text(9);
  w.vault_stable_id = q->column_optional_text(10);
  w.job_id = q->column_text(11);
  w.review_revision = q->column_int64(12);
  w.generation = q->column_int64(13);
  w.plan_digest = q->column_text(14);
  w.status = q->column_text(15);
  w.output_hint = q->column_optional_text(16);
  return std::optional<RevisionWrite>(std::move(w));
}

// Three outcomes: a row, an empty optional when the target is not a recognised copy, or an error.
// A repeated operation id returns its earlier row whatever its status, so the caller has to look
// at status before writing the file.
ReaderResult<std::optional<RevisionWrite>> KnowledgeReaderStore::reserve_revision_write(
    const RevisionWriteRequest& r) {
  // The saved bytes must really hash to source_digest, or the row would keep the wrong previous
  // content. A size of exactly 6291456 bytes (6 MiB) still passes.
  if (r.before_bytes.size() > revision_persistence::kBeforeBytesLimit ||
      core::content_hash(r.before_bytes) != r.source_digest) {
    return core::fail(ReaderError(kChanged));
  }
  // The replay check has to come before the disk check. Once an operation has finished, the file
  // holds the output bytes, so the source digest would no longer match and a harmless retry would
  // end in reader_file_changed.
  if (auto earlier = OSTREL_TRY(revision_write(r.operation_id))) {
    if (earlier->source_stable_id == r.source_stable_id &&
        earlier->source_digest == r.source_digest && earlier->source_hint == r.source_hint &&
        earlier->output_digest == r.output_digest && earlier->job_id == r.lineage.job_id &&
        earlier->review_revision == r.lineage.review_revision &&
        earlier->generation == r.lineage.generation &&
        earlier->plan_digest == r.lineage.plan_digest) {
      return earlier;
    }
    return core::fail(ReaderError("derived_idempotency_conflict"));
  }
  const auto local_id = OSTREL_TRY(revision_copy_identity(r.target_path, r.source_digest));
  if (!local_id) return std::optional<RevisionWrite>();
  {
    // This block ends the lock and the transaction before revision_write below takes the lock
    // again.
    auto db = OSTREL_TRY(lock_db());
    auto tx = OSTREL_TRY(begin(*db, true));
    auto serialise =
        [](const std::optional<RevisionDraft>& d) -> ReaderResult<std::optional<std::string>> {
      if (!d) return std::optional<std::string>();
      auto text = d->to_json_text();
      if (!text) return core::fail(ReaderError("revision_draft_invalid"));
      return std::optional<std::string>(std::move(*text));
    };
    // Both drafts are turned into text before the INSERT, so one that cannot be serialised ends
    // the reservation with nothing written. An absent draft is stored as NULL.
    const auto before_draft = OSTREL_TRY(serialise(r.before_draft));
    const auto new_draft = OSTREL_TRY(serialise(r.new_draft));
    std::optional<std::string> recent_id, vault_stable_id;
    if (r.vault) {
      recent_id = r.vault->recent_id;
      vault_stable_id = r.vault->stable_id;
    }
    auto inserted = core::run_cached(
        *db,
        "INSERT INTO "
        "tabra_revision_write(operation_id,source_stable_id,local_id,target_locator,source_digest,"
        "source_hint,output_digest,before_bytes,before_draft,expected_draft_token,new_draft,vault_"
        "recent_id,"
        "vault_stable_id,job_id,review_revision,generation,plan_digest,status) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,'pending')",
        r.operation_id, r.source_stable_id, *local_id, core::utf8_lossy(r.target_path),
        r.source_digest, r.source_hint, r.output_digest,
        std::span<const std::uint8_t>(r.before_bytes), before_draft, r.expected_draft_token,
        new_draft, recent_id, vault_stable_id, r.lineage.job_id, r.lineage.review_revision,
        r.lineage.generation, r.lineage.plan_digest);
    // A UNIQUE failure can come from the operation id or from the pending index on the target.
    // Either way another reservation got in first, after the check above.
    if (!inserted) {
      return core::fail(ReaderError(is_unique_violation(inserted.error())
                                        ? "revision_write_in_progress"
                                        : kStorageUnavailable));
    }
    OSTREL_TRY_VOID(storage(tx.commit()));
  }
  return revision_write(r.operation_id);
}

// Order matters: read and check the file, sync it, read it again, and only then touch the
// database. An early return leaves the row 'pending', so finishing can be tried again.
ReaderResult<LocalFileRecord> KnowledgeReaderStore::finish_revision_write(const RevisionWrite& w) {
  if (!neighbours_.read_generated_copy) return core::fail(ReaderError(kUnknown));
  auto first = neighbours_.read_generated_copy(w.target_locator);
  if (!first || first->snapshot.content_hash != w.output_digest)
    return core::fail(ReaderError(kUnknown));
  const std::string fingerprint = fingerprint_text(core::fnv1a64(first->bytes));
  // The sync must succeed before the row may say 'committed'; otherwise the journal could vouch
  // for bytes that had not reached the disk.
  if (!derived_output::sync_published_target(fs::path(w.target_locator)))
    return core::fail(ReaderError(kUnknown));
  // The second read catches a file replaced or altered since the first one. The snapshot stored
  // below would otherwise describe a file that is no longer there.
  auto second = neighbours_.read_generated_copy(w.target_locator);
  if (!second || !(second->snapshot == first->snapshot)) return core::fail(ReaderError(kUnknown));
  const FileIdentitySnapshot& snap = first->snapshot;
  const std::string hint = revision_hint(snap.byte_size, snap.modified_ms);
  {
    auto db = OSTREL_TRY(lock_db());
    auto tx = OSTREL_TRY(begin(*db, true));
    const auto now = static_cast<std::int64_t>(now_ms());
    // A reader open after an interruption may have given the rewritten file
    // an identity of its own and retired the copy's. The bytes on disk are
    // this write's, so the copy's identity takes its path back; an identity
    // that moved anywhere else keeps the row unsettled.
    OSTREL_TRY_VOID(storage(core::run_cached(
        *db,
        "UPDATE local_file_object SET locator='retired:'||stable_id,platform_key=NULL,"
        "updated_at=?4 WHERE stable_id<>?1 AND (locator=?2 OR platform_key=?3) AND EXISTS("
        "SELECT 1 FROM local_file_object WHERE stable_id=?1 AND locator='retired:'||?1)",
        w.local_id, w.target_locator, snap.identity, now)));
    // Runs after the update above because locator and platform_key are unique: another identity
    // holding either must let go first. The copy is accepted at its own path or in its retired
    // form, which for id "abc" is 'retired:abc'.
    OSTREL_TRY_VOID(storage(core::run_cached(
        *db,
        "UPDATE local_file_object SET locator=?2,platform_key=?3,fingerprint=?4,"
        "byte_size=?5,modified_ms=?6,revision_hint=?7,updated_at=?8 WHERE stable_id=?1 "
        "AND (locator=?2 OR locator='retired:'||?1)",
        w.local_id, w.target_locator, snap.identity, fingerprint,
        static_cast<std::int64_t>(snap.byte_size), static_cast<std::int64_t>(snap.modified_ms),
        hint, now)));
    // changes() reports on the latest statement, so this check must directly follow that UPDATE.
    // Zero means the identity now lives at some other path.
    if (db->changes() != 1) return core::fail(ReaderError(kUnknown));
    // The status condition keeps the first output_hint and committed_at if finishing is repeated
    // on a settled row.
    OSTREL_TRY_VOID(storage(
        core::run_cached(*db,
                         "UPDATE tabra_revision_write SET status='committed',output_hint=?2,"
                         "committed_at=?3 WHERE operation_id=?1 AND status='pending'",
                         w.operation_id, hint, now)));
    OSTREL_TRY_VOID(storage(tx.commit()));
  }
  return resolve_by_id(w.local_id);
}

// Closing the row frees its target for a new reservation. The status condition stops a late
// failure from overwriting a committed result; a call that matches no row still succeeds.
ReaderStatus KnowledgeReaderStore::fail_revision_write(std::string_view operation_id) {
  auto db = OSTREL_TRY(lock_db());
  return storage(
      core::run_cached(*db,
                       "UPDATE tabra_revision_write SET status='failed' WHERE operation_id=?1 AND "
                       "status='pending'",
                       operation_id));
}

// Guarded in the same way as a failure, but recorded apart from it so that receipt() can report
// "conflict".
ReaderStatus KnowledgeReaderStore::conflict_revision_write(std::string_view operation_id) {
  auto db = OSTREL_TRY(lock_db());
  return storage(core::run_cached(
      *db,
      "UPDATE tabra_revision_write SET status='conflict' WHERE operation_id=?1 AND "
      "status='pending'",
      operation_id));
}

}  // namespace ostrel::reader
