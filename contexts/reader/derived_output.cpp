/*
 * Tracks derived documents from the promise of a target path to a settled result. A reservation
 * inserts a 'pending' receipt holding the target and the digest of the expected bytes; reconciling
 * later compares the file on disk with that digest and turns the row into 'committed' or
 * 'conflict'. Aborting moves a pending row whose target does not exist into a second table, which
 * derived_row reports as 'failed'. Only pending rows change state, so calls can be repeated, and
 * the operation id ties them together. File reads and syncs during reconciling happen without
 * holding the database.
 */
#include "contexts/reader/derived_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/sql_support.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::reader {
namespace fs = std::filesystem;

namespace derived_output {

// A path without a file name gives an empty string; bytes that are not UTF-8 are replaced, so the
// result is for display and not for opening the file.
std::string display_name(const fs::path& path) {
  if (!path.has_filename()) return {};
  return core::utf8_lossy(path.filename().native());
}

std::string sha256(const std::vector<std::uint8_t>& bytes) { return core::content_hash(bytes); }

std::string_view label_text(CopyLabel label) {
  switch (label) {
    case CopyLabel::Revision: return "修订副本";
    case CopyLabel::Format: return "排版副本";
    case CopyLabel::CleanCopy: return "净稿";
    case CopyLabel::TranslationComparison: return "翻译对照";
    case CopyLabel::TranslationClean: return "翻译净稿";
  }
  return "修订副本";
}

// The number appears from the second candidate on: stem "report" with Revision and "docx" gives
// "report（修订副本）.docx" for n=1 and "report（修订副本 2）.docx" for n=2.
std::string candidate_name(std::string_view stem, CopyLabel label, int n,
                           std::string_view extension) {
  std::string name(stem);
  name += "（";
  name += label_text(label);
  if (n >= 2) name += " " + std::to_string(n);
  name += "）.";
  name += extension;
  return name;
}

// Three outcomes: the bytes, an empty optional when nothing is there, or an error. "conflict"
// means the object can never be the promised output, being no regular file or too large; "unknown"
// means the answer could not be obtained, and the caller must not settle the row on it.
ReaderResult<std::optional<std::vector<std::uint8_t>>> read_bounded_target(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; such an object is turned away
  // by the S_ISREG check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return core::fail(ReaderError("derived_result_unknown"));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(ReaderError("derived_result_unknown"));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kOutputLimit) {
    return core::fail(ReaderError("derived_result_conflict"));
  }
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> buffer(65536);
  // The size from fstat is not enough, because the file can grow while it is read. The loop stops
  // once the limit is passed, so it holds at most one 65536-byte buffer more than allowed.
  while (bytes.size() <= kOutputLimit) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal before any data arrived is not a failure; the read is simply repeated.
      if (errno == EINTR) continue;
      return core::fail(ReaderError("derived_result_unknown"));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
  }
  if (bytes.size() > kOutputLimit) return core::fail(ReaderError("derived_result_conflict"));
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// Syncs the file and then its directory. Without the second, a crash could lose the name though
// the contents had been written. Any failure is "unknown", so the receipt stays pending.
ReaderStatus sync_published_target(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename())
    return core::fail(ReaderError("derived_result_unknown"));
  for (const fs::path& p : {path, parent}) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return core::fail(ReaderError("derived_result_unknown"));
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) return core::fail(ReaderError("derived_result_unknown"));
  }
  return {};
}

}  // namespace derived_output

namespace {

constexpr const char* kTargetInvalid = "derived_target_invalid";
constexpr const char* kIdempotency = "derived_idempotency_conflict";
constexpr const char* kUnknown = "derived_result_unknown";

// Tasks pass the target the identity of the output will later be joined
// with by exact text, so it must already be in canonical form.
bool canonical_target(const fs::path& target) {
  // The parent must exist and contain no symlinks or dot segments, since fs::canonical has to
  // return it unchanged; the target itself need not exist. If /a/link points to /a/real, then
  // /a/link/x.docx is refused and /a/real/x.docx accepted.
  if (!target.is_absolute() || !target.has_filename()) return false;
  const fs::path parent = target.parent_path();
  std::error_code ec;
  const fs::path canonical = fs::canonical(parent, ec);
  const std::string name = target.filename().string();
  return !ec && canonical == parent && name != "." && name != "..";
}

// All four fields have to agree; a NULL in the row does not equal a value that is present.
bool lineage_matches(const DerivedRow& row, const DerivedDocxLineage& lineage) {
  return row.job_id == lineage.job_id && row.review_revision == lineage.review_revision &&
         row.generation == lineage.generation && row.plan_digest == lineage.plan_digest;
}

// The status is a separate argument because reconciling reports "unknown" for rows that are stored
// as pending. Only the file name of the target is passed on, not its directory.
DerivedDocxReceipt receipt_of(std::string_view operation_id, const DerivedRow& row,
                              std::string status) {
  return DerivedDocxReceipt{std::string(operation_id),
                            std::move(status),
                            row.source_stable_id,
                            row.source_digest,
                            row.output_digest,
                            row.output_stable_id,
                            row.output_revision_hint,
                            derived_output::display_name(fs::path(row.target_locator)),
                            row.job_id,
                            row.review_revision,
                            row.generation,
                            row.plan_digest};
}

// Reads by position, so every SELECT used with it must list these eleven columns in this order;
// further columns may follow, as operation_id does at index 11.
DerivedRow read_derived(const core::Statement& q) {
  return DerivedRow{
      q.column_text(0),           q.column_text(1),          q.column_text(2),
      q.column_text(3),           q.column_optional_text(4), q.column_optional_text(5),
      q.column_text(6),           q.column_optional_text(7), q.column_optional_int64(8),
      q.column_optional_int64(9), q.column_optional_text(10)};
}

}  // namespace

// Looks in both tables, so an aborted operation is still found, with status 'failed' and no output
// identity. Neither table having the id gives an empty optional.
ReaderResult<std::optional<DerivedRow>> KnowledgeReaderStore::derived_row(
    std::string_view operation_id) {
  auto db = OSTREL_TRY(lock_db());
  auto query = OSTREL_TRY(storage(core::bind_cached(
      *db,
      "SELECT "
      "source_stable_id,source_digest,output_digest,target_locator,output_stable_id,output_"
      "revision_hint,"
      "status,job_id,review_revision,generation,plan_digest FROM derived_docx_receipt WHERE "
      "operation_id=?1 "
      "UNION ALL SELECT "
      "source_stable_id,source_digest,output_digest,target_locator,NULL,NULL,'failed',job_id,"
      "review_revision,generation,plan_digest FROM derived_docx_aborted WHERE operation_id=?1",
      operation_id)));
  if (!OSTREL_TRY(storage(query->step()))) return std::optional<DerivedRow>();
  return std::optional<DerivedRow>(read_derived(*query));
}

// True only if this call made the change. A row already settled, by another call for instance,
// keeps its status.
ReaderResult<bool> KnowledgeReaderStore::conflict_derived_docx(std::string_view operation_id) {
  auto db = OSTREL_TRY(lock_db());
  OSTREL_TRY_VOID(
      storage(core::run_cached(*db,
                               "UPDATE derived_docx_receipt SET status='conflict' WHERE "
                               "operation_id=?1 AND status='pending'",
                               operation_id)));
  return db->changes() == 1;
}

ReaderResult<bool> KnowledgeReaderStore::reserve_derived_tabra_docx(
    std::string_view operation_id, std::string_view source_stable_id,
    std::string_view source_digest, std::string_view output_digest, const fs::path& target,
    const DerivedDocxLineage& lineage) {
  {
    // Holds the database only for this lookup, so that the path check below, which touches the
    // disk, runs without it.
    auto db = OSTREL_TRY(lock_db());
    auto aborted = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT 1 FROM derived_docx_aborted WHERE operation_id=?1", operation_id)));
    if (OSTREL_TRY(storage(aborted->step()))) return false;
  }
  if (!core::is_valid_utf8(target.native()) || !canonical_target(target)) {
    return core::fail(ReaderError(kTargetInvalid));
  }
  auto db = OSTREL_TRY(lock_db());
  // A repeated operation id is ignored by the ON CONFLICT clause. That clause does not cover a
  // clash on the target, which comes back as an error and is sorted out below.
  auto inserted = core::run_cached(
      *db,
      "INSERT INTO derived_docx_receipt(operation_id,source_stable_id,source_digest,"
      "output_digest,target_locator,job_id,review_revision,generation,plan_digest,status) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'pending') ON CONFLICT(operation_id) DO NOTHING",
      operation_id, source_stable_id, source_digest, output_digest, target.native(), lineage.job_id,
      lineage.review_revision, lineage.generation, lineage.plan_digest);
  if (!inserted) {
    // The error is told apart by its text, which contains an index or column name. Renaming either
    // in the schema would turn "derived_target_reserved" into a general storage error.
    const auto& message = inserted.error().message;
    if (message.find("derived_docx_target_once") != std::string::npos ||
        message.find("derived_docx_receipt.target_locator") != std::string::npos) {
      return core::fail(ReaderError("derived_target_reserved"));
    }
    return core::fail(ReaderError(kStorageUnavailable));
  }
  // False means the id already has a receipt. Its contents are not compared here;
  // ensure_derived_tabra_request does that.
  return db->changes() == 1;
}

// Chooses a free name next to the source and reserves it in the same transaction. The same request
// made twice returns the earlier operation, while a request that differs under the same id or
// lineage is an idempotency conflict.
ReaderResult<NamedOutputReservation> KnowledgeReaderStore::reserve_named_derived_tabra_output(
    std::string_view operation_id, std::string_view source_stable_id,
    std::string_view source_digest, std::string_view output_digest, const fs::path& source_path,
    const DerivedDocxLineage& lineage, CopyLabel label) {
  const fs::path parent = source_path.parent_path();
  if (parent.empty() || !source_path.has_filename() || source_path.stem().empty()) {
    return core::fail(ReaderError(kTargetInvalid));
  }
  std::string stem = core::utf8_lossy(source_path.stem().native());
  {
    // The first 100 characters (Unicode scalars).
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < stem.size() && count < derived_output::kStemLimit; ++count) {
      // Advances by whole characters, so the cut never splits a UTF-8 sequence: 150 three-byte
      // characters are reduced to 100, which is 300 bytes.
      pos += core::decode_utf8_at(stem, pos).length;
    }
    stem.resize(pos);
  }
  // Only the parent is being tested; "x" is a placeholder because the real name is not chosen yet.
  if (!canonical_target(parent / "x")) return core::fail(ReaderError(kTargetInvalid));

  auto db = OSTREL_TRY(lock_db());
  auto tx = OSTREL_TRY(begin(*db, true));
  {
    // Also matches on job, revision and generation, so a retry under a new operation id finds the
    // first reservation. When two rows match, the ORDER BY puts the one with the caller's own id
    // first.
    auto earlier = OSTREL_TRY(storage(core::bind_cached(
        *db,
        "SELECT "
        "source_stable_id,source_digest,output_digest,target_locator,output_stable_"
        "id,output_revision_hint,"
        "status,job_id,review_revision,generation,plan_digest,operation_id FROM "
        "derived_docx_receipt WHERE "
        "operation_id=?1 OR (job_id=?2 AND review_revision=?3 AND generation=?4) "
        "ORDER BY operation_id=?1 DESC "
        "LIMIT 1",
        operation_id, lineage.job_id, lineage.review_revision, lineage.generation)));
    if (OSTREL_TRY(storage(earlier->step()))) {
      const DerivedRow row = read_derived(*earlier);
      if (row.source_stable_id == source_stable_id && row.source_digest == source_digest &&
          row.output_digest == output_digest && lineage_matches(row, lineage)) {
        // Hands back the id the receipt is stored under, which may differ from the one passed in;
        // the caller has to continue with that id.
        return NamedOutputReservation{
            NamedOutputReservation::Kind::Existing, {}, earlier->column_text(11)};
      }
      return core::fail(ReaderError(kIdempotency));
    }
  }
  {
    auto aborted = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT 1 FROM derived_docx_aborted WHERE operation_id=?1", operation_id)));
    // An aborted id cannot be used again; a new attempt needs a new one.
    if (OSTREL_TRY(storage(aborted->step()))) return core::fail(ReaderError(kIdempotency));
  }
  const auto ext = path_extension(source_path);
  // Markdown keeps the source's own spelling, so "notes.MD" yields "MD"; every other source,
  // including one without an extension, yields "docx".
  const std::string extension =
      (ext && ext->size() == 2 && ascii_lower(*ext) == "md") ? *ext : "docx";
  for (int n = 1; n <= derived_output::kNameCandidates; ++n) {
    const fs::path candidate = parent / derived_output::candidate_name(stem, label, n, extension);
    struct stat st {};
    // lstat does not follow links, so a dangling symlink also counts as an occupied name.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // Only "does not exist" proves the name free; a permission error, for example, ends the
    // search.
    if (errno != ENOENT) return core::fail(ReaderError(kTargetInvalid));
    if (!core::is_valid_utf8(candidate.native())) return core::fail(ReaderError(kTargetInvalid));
    {
      // A name can be promised to another receipt before its file exists, so the disk check alone
      // is not enough.
      auto taken = OSTREL_TRY(storage(core::bind_cached(
          *db, "SELECT 1 FROM derived_docx_receipt WHERE target_locator=?1", candidate.native())));
      if (OSTREL_TRY(storage(taken->step()))) continue;
    }
    OSTREL_TRY_VOID(storage(core::run_cached(
        *db,
        "INSERT INTO derived_docx_receipt(operation_id,source_stable_id,source_digest,"
        "output_digest,target_locator,job_id,review_revision,generation,plan_digest,"
        "status) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'pending')",
        operation_id, source_stable_id, source_digest, output_digest, candidate.native(),
        lineage.job_id, lineage.review_revision, lineage.generation, lineage.plan_digest)));
    // The name is returned only after the commit, so no caller learns of a target that is not
    // recorded.
    OSTREL_TRY_VOID(storage(tx.commit()));
    return NamedOutputReservation{NamedOutputReservation::Kind::Reserved, candidate.native(), {}};
  }
  // Every candidate number was taken, on disk or in the table.
  return core::fail(ReaderError("derived_target_reserved"));
}

// Confirms that the stored row belongs to this exact request before reconciling, so an id reused
// for other content cannot return someone else's receipt. An unknown id gives an empty optional
// and reserves nothing.
ReaderResult<std::optional<DerivedDocxReceipt>> KnowledgeReaderStore::ensure_derived_tabra_request(
    std::string_view operation_id, std::string_view source_stable_id,
    std::string_view source_digest, std::string_view output_digest,
    const DerivedDocxLineage& lineage) {
  const auto row = OSTREL_TRY(derived_row(operation_id));
  if (!row) return std::optional<DerivedDocxReceipt>();
  if (row->source_stable_id != source_stable_id || row->source_digest != source_digest ||
      row->output_digest != output_digest || !lineage_matches(*row, lineage)) {
    return core::fail(ReaderError(kIdempotency));
  }
  return reconcile_derived_docx_with(operation_id);
}

// Each pass rereads the row and either returns or tries to settle it and starts again. The receipt
// is therefore always built from what the table holds, even if another call settled the row first.
ReaderResult<std::optional<DerivedDocxReceipt>> KnowledgeReaderStore::reconcile_derived_docx_with(
    std::string_view operation_id) {
  while (true) {
    const auto row = OSTREL_TRY(derived_row(operation_id));
    if (!row) return std::optional<DerivedDocxReceipt>();
    if (row->status == "committed" || row->status == "conflict" || row->status == "failed") {
      return std::optional<DerivedDocxReceipt>(receipt_of(operation_id, *row, row->status));
    }
    if (row->status != "pending") return core::fail(ReaderError(kStorageUnavailable));
    {
      auto db = OSTREL_TRY(lock_db());
      // While a companion row is not ready, the result is reported as unknown and the file is not
      // examined, so the receipt remains pending.
      auto companion = OSTREL_TRY(storage(core::bind_cached(
          *db, "SELECT 1 FROM derived_markdown_revision WHERE operation_id=?1 AND ready=0",
          operation_id)));
      if (OSTREL_TRY(storage(companion->step()))) {
        return std::optional<DerivedDocxReceipt>(receipt_of(operation_id, *row, "unknown"));
      }
    }
    const fs::path target(row->target_locator);
    // Drops the flag that tells whether this call made the change, because the next pass reads the
    // result anyway.
    auto settle_conflict = [&]() -> ReaderStatus {
      OSTREL_TRY(conflict_derived_docx(operation_id));
      return {};
    };
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      // Nothing at the target may only mean it has not been written yet, so the row stays pending
      // and a later call can still commit it.
      if (errno == ENOENT)
        return std::optional<DerivedDocxReceipt>(receipt_of(operation_id, *row, "unknown"));
      return core::fail(ReaderError(kUnknown));
    }
    // A symlink at the target is a conflict too, since lstat describes the link and not the file
    // it points to.
    if (!S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > derived_output::kOutputLimit) {
      OSTREL_TRY_VOID(settle_conflict());
      continue;
    }
    // Read and compare: nothing there any more is unknown, other bytes a
    // conflict; true when the promised bytes are there.
    auto matches = [&]() -> ReaderResult<bool> {
      auto bytes = derived_output::read_bounded_target(target);
      if (!bytes) {
        if (bytes.error() == "derived_result_conflict") return false;
        return core::fail(bytes.error());
      }
      if (!*bytes) return core::fail(ReaderError(kUnknown));
      return derived_output::sha256(**bytes) == row->output_digest;
    };
    // The digest is checked three times: before the identity is resolved, after it, and after the
    // sync. The file can be replaced during any of these steps, and without the later checks the
    // row could be committed with an identity or a sync that belongs to other bytes.
    if (!OSTREL_TRY(matches())) {
      OSTREL_TRY_VOID(settle_conflict());
      continue;
    }
    const LocalFileRecord identity = OSTREL_TRY(resolve_pdf(target));
    if (!OSTREL_TRY(matches())) {
      OSTREL_TRY_VOID(settle_conflict());
      continue;
    }
    // Durability comes before the commit, or a crash could leave a committed receipt for a file
    // that was lost.
    OSTREL_TRY_VOID(derived_output::sync_published_target(target));
    if (!OSTREL_TRY(matches())) {
      OSTREL_TRY_VOID(settle_conflict());
      continue;
    }
    auto db = OSTREL_TRY(lock_db());
    // The pending condition makes this harmless if another call settled the row meanwhile: zero
    // rows change, and the next pass returns that result.
    OSTREL_TRY_VOID(storage(
        core::run_cached(*db,
                         "UPDATE derived_docx_receipt SET status='committed',output_stable_id=?2,"
                         "output_revision_hint=?3,committed_at=?4 WHERE operation_id=?1 AND "
                         "status='pending'",
                         operation_id, identity.stable_id, identity.revision_hint,
                         static_cast<std::int64_t>(now_ms()))));
    if (db->changes() > 1) return core::fail(ReaderError(kStorageUnavailable));
  }
}

// Allowed only when nothing was published. The failure code must come from the fixed list and is
// stored with the aborted row.
ReaderStatus KnowledgeReaderStore::abort_derived_docx_unpublished(std::string_view operation_id,
                                                                  std::string_view failure_code) {
  static constexpr std::string_view kCodes[] = {
      "reader_file_changed",          "derived_write_failed",         "derived_target_exists",
      "reader_session_missing",       "reader_generation_retired",    "reader_session_unavailable",
      "tabra_capability_unavailable", "reader_activation_unavailable"};
  if (std::find(std::begin(kCodes), std::end(kCodes), failure_code) == std::end(kCodes)) {
    return core::fail(ReaderError(kUnknown));
  }
  auto db = OSTREL_TRY(lock_db());
  auto tx = OSTREL_TRY(begin(*db));
  std::string target;
  {
    auto query =
        OSTREL_TRY(storage(core::bind_cached(*db,
                                             "SELECT target_locator FROM derived_docx_receipt "
                                             "WHERE operation_id=?1 AND status='pending'",
                                             operation_id)));
    // No pending row, whether settled, already aborted or unknown, counts as success, so the call
    // can be repeated.
    if (!OSTREL_TRY(storage(query->step()))) return storage(tx.commit());
    target = query->column_text(0);
  }
  struct stat st {};
  // Anything present at the target, or any error other than "does not exist", leaves the receipt
  // pending, because the output may have been published after all.
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT)
    return core::fail(ReaderError(kUnknown));
  // Copy first, then delete, since the copy reads the receipt row. Both are in one transaction, so
  // the operation is never in both tables or in neither. Deleting the receipt also frees its
  // target for another reservation.
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db,
      "INSERT INTO derived_docx_aborted(operation_id,source_stable_id,source_digest,"
      "output_digest,target_locator,job_id,review_revision,generation,plan_digest,"
      "failure_code) SELECT operation_id,source_stable_id,source_digest,output_digest,"
      "target_locator,job_id,review_revision,generation,plan_digest,?2 FROM "
      "derived_docx_receipt WHERE operation_id=?1",
      operation_id, failure_code)));
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db, "DELETE FROM derived_docx_receipt WHERE operation_id=?1", operation_id)));
  return storage(tx.commit());
}

// Every key is always present; values that are missing are written as null and not left out, so a
// reader can tell an unsettled output from an unknown field.
core::OrderedJson DerivedDocxReceipt::to_json() const {
  core::OrderedJson out;
  auto optional = [](const auto& value) -> core::OrderedJson {
    if (!value) return nullptr;
    return *value;
  };
  out["operationId"] = operation_id;
  out["status"] = status;
  out["sourceStableId"] = source_stable_id;
  out["sourceDigest"] = source_digest;
  out["outputDigest"] = output_digest;
  out["outputStableId"] = optional(output_stable_id);
  out["outputRevisionHint"] = optional(output_revision_hint);
  out["displayName"] = display_name;
  out["jobId"] = optional(job_id);
  out["reviewRevision"] = optional(review_revision);
  out["generation"] = optional(generation);
  out["planDigest"] = optional(plan_digest);
  return out;
}

}  // namespace ostrel::reader
