/*
 * Opens the reader's SQLite database, brings its schema up to date and renames files so that an
 * interrupted rename can be settled later. A rename first commits a journal row, then updates the
 * identity row in a transaction, has the caller's step rename the file, and commits last. If the
 * process stops in between, recovery looks for the journaled file under both names and points the
 * identity row at the one that holds it. Recovery runs on every open, before the store is handed
 * out. Database work after construction goes through one locked connection.
 */
#include "contexts/reader/knowledge_reader_store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "contexts/reader/annotation_store.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/listing_snapshots.hpp"
#include "contexts/reader/markdown_revision.hpp"
#include "contexts/reader/revision_persistence.hpp"
#include "contexts/reader/schema.hpp"
#include "contexts/reader/sql_support.hpp"

namespace ostrel::reader {
namespace fs = std::filesystem;

// Expects a database whose schema is already current; open sees to that before it calls this.
KnowledgeReaderStore::KnowledgeReaderStore(core::Database db,
                                           std::unique_ptr<LocalPropertyStore> properties,
                                           ReaderNeighbours neighbours)
    : db_(std::move(db)),
      availability_([] {
        // Without a watch every listing checks every file, as it always could.
        auto watch = core::make_folder_watch();
        // A null watch is a valid state, not a failure to open.
        return watch ? std::move(*watch) : nullptr;
      }()),
      snapshots_(std::make_unique<ListingSnapshots>()),
      properties_(std::move(properties)),
      neighbours_(std::move(neighbours)) {}

KnowledgeReaderStore::~KnowledgeReaderStore() = default;

namespace {

// The definitions and every upgrade, in order; each finds what it has to
// do in the stored schema, so an empty file and an older store both end in
// the current form.
core::Status<core::SqliteError> bring_up_to_date(core::Database& db) {
  OSTREL_TRY_VOID(db.exec(schema::kBaseSchema));
  OSTREL_TRY_VOID(default_handler::migrate(db));
  OSTREL_TRY_VOID(markdown_revision::migrate(db));
  OSTREL_TRY_VOID(revision_persistence::migrate(db));
  OSTREL_TRY_VOID(schema::upgrade_columns(db));
  OSTREL_TRY_VOID(annotation_store::migrate_annotation_parent(db));
  OSTREL_TRY_VOID(annotation_store::widen_annotation_index(db));
  OSTREL_TRY_VOID(db.exec(schema::kClipHistorySchema));
  // The journal table has to exist before open runs recovery, which reads it.
  return db.exec(schema::kRenameJournalSchema);
}

}  // namespace

// The lock lasts as long as the returned handle. Methods here end one handle before calling
// another method that locks.
ReaderResult<KnowledgeReaderStore::DbLock> KnowledgeReaderStore::lock_db() {
  auto lock = db_.lock();
  if (!lock) return core::fail(ReaderError(kStorageUnavailable));
  return std::move(*lock);
}

ReaderResult<std::shared_ptr<KnowledgeReaderStore>> KnowledgeReaderStore::open(
    const fs::path& app_data_dir, ReaderNeighbours neighbours) {
  std::error_code ec;
  fs::create_directories(app_data_dir, ec);
  if (ec) return core::fail(ReaderError(kStorageUnavailable));
  // One connection in one process: no busy timeout.
  auto db = OSTREL_TRY(storage(core::Database::open(
      (app_data_dir / kDatabaseFile).string(),
      {.create = true, .read_only = false, .wal = true, .busy_timeout_ms = 0})));
  // Room for the pages a full listing of a long queue or of a document's
  // threads walks, so a repeated listing reads them from memory (SQLite
  // grows the cache only as pages are used).
  OSTREL_TRY_VOID(storage(db.exec("PRAGMA cache_size=-16384;")));
  // Most openings find the form this build makes; the definitions and the
  // upgrades would then change nothing, and they were most of the opening.
  if (OSTREL_TRY(storage(schema::is_current(db)))) {
    OSTREL_TRY_VOID(storage(annotation_store::fill_annotation_sources(db)));
  } else {
    OSTREL_TRY_VOID(storage(bring_up_to_date(db)));
  }
  if (!neighbours.open_property_store) return core::fail(ReaderError(kStorageUnavailable));
  // The property store is opened through neighbours before neighbours is moved into the new store
  // below.
  auto properties = OSTREL_TRY(neighbours.open_property_store(app_data_dir));
  std::shared_ptr<KnowledgeReaderStore> store(
      new KnowledgeReaderStore(std::move(db), std::move(properties), std::move(neighbours)));
  // Interrupted renames are settled before any caller can read a locator. A recovery error makes
  // the whole open fail.
  OSTREL_TRY_VOID(store->recover_file_renames());
  return store;
}

// ---- rename journal --------------------------------------------------------

namespace {

// Component-by-component comparison, so "a//b" and "a/b" are one path.
bool same_components(const fs::path& a, const fs::path& b) {
  // The form with both end iterators also compares lengths, so "/a" does not match "/a/b".
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Tells whether the journaled file itself is at this path, not just some file of that name. The
// cheap path and inode tests come first and hashing last, and any failure on the way counts as not
// being there.
bool KnowledgeReaderStore::journaled_file_matches(const std::string& path,
                                                  const std::string& platform_key,
                                                  const std::string& content_digest,
                                                  const std::string& hint) const {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  // A path that runs through a symbolic link resolves to something else and is not accepted.
  if (ec || !same_components(canonical, fs::path(path))) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (platform_file_key(st) != platform_key) return false;
  auto file = validate(fs::path(path));
  // Renaming a file leaves its size and modification time alone, so the hint from before the
  // rename still has to match afterwards.
  return file && file->content_digest == content_digest &&
         revision_hint(file->byte_size, file->modified_ms) == hint;
}

ReaderStatus KnowledgeReaderStore::recover_file_renames() {
  auto db = OSTREL_TRY(lock_db());
  struct Pending {
    std::string stable_id, source, target, platform_key, content_digest, revision_hint;
  };
  // The rows are copied out first, so the query is finished before the loop deletes from the table
  // it reads.
  std::vector<Pending> rows;
  {
    auto query = OSTREL_TRY(storage(core::bind_cached(
        *db,
        "SELECT stable_id,source_locator,target_locator,platform_key,content_digest,revision_hint "
        "FROM "
        "reader_file_rename_pending")));
    while (OSTREL_TRY(storage(query->step()))) {
      rows.push_back({query->column_text(0), query->column_text(1), query->column_text(2),
                      query->column_text(3), query->column_text(4), query->column_text(5)});
    }
  }
  for (const auto& row : rows) {
    // If the process stopped before the file was renamed, the source matches and the old name
    // stays. If it stopped after that but before the commit, the target matches and the row gets
    // the new name.
    const bool at_source =
        journaled_file_matches(row.source, row.platform_key, row.content_digest, row.revision_hint);
    const bool at_target =
        journaled_file_matches(row.target, row.platform_key, row.content_digest, row.revision_hint);
    if (at_source == at_target) continue;  // both or neither: not decidable yet
    const std::string& chosen = at_source ? row.source : row.target;
    const auto title = file_title(fs::path(chosen));
    if (!title) return core::fail(ReaderError("reader_file_invalid"));
    const std::string display = OSTREL_TRY(display_path(fs::path(chosen)));
    // Each row has its own transaction, so renames settled earlier stay settled when a later one
    // fails.
    auto tx = OSTREL_TRY(begin(*db));
    // The row is changed only if it still has one of the two names and the journaled revision.
    // Otherwise it is left alone, and the journal row is deleted all the same.
    OSTREL_TRY_VOID(storage(core::run_cached(
        *db,
        "UPDATE local_file_object SET locator=?2,title=?3,display_path=?4 WHERE "
        "stable_id=?1 AND (locator=?5 OR locator=?6) AND revision_hint=?7",
        row.stable_id, chosen, *title, display, row.source, row.target, row.revision_hint)));
    OSTREL_TRY_VOID(storage(core::run_cached(
        *db, "DELETE FROM reader_file_rename_pending WHERE stable_id=?1", row.stable_id)));
    OSTREL_TRY_VOID(storage(tx.commit()));
  }
  return {};
}

// Keeps the database and the file in step; the renaming on disk is done by the step callback,
// forward or undo. The returned record differs from the given one in locator, title and display
// path.
ReaderResult<LocalFileRecord> KnowledgeReaderStore::rename_file(const LocalFileRecord& record,
                                                                std::string_view new_name,
                                                                const RenameStep& step) {
  const fs::path source(record.locator);
  const fs::path target = source.parent_path() / fs::path(std::string(new_name));
  // The same name is a success with nothing to do, and no journal row is written.
  if (same_components(target, source)) return record;
  // The new name is checked before anything is written, so a bad one leaves no trace.
  const auto title = file_title(target);
  if (!title) return core::fail(ReaderError("reader_name_invalid"));
  const std::string display = OSTREL_TRY(display_path(target));
  const std::string target_text = path_text(target);

  // Held until return, so step and the checkpoints run under the database lock.
  auto db = OSTREL_TRY(lock_db());
  std::string platform_key;
  {
    auto query = core::bind_cached(
        *db, "SELECT platform_key FROM local_file_object WHERE stable_id=?1", record.stable_id);
    if (!query) return core::fail(ReaderError("reader_identity_missing"));
    auto row = (*query)->step();
    if (!row || !*row || (*query)->column_is_null(0))
      return core::fail(ReaderError("reader_identity_missing"));
    platform_key = (*query)->column_text(0);
  }
  // Runs before begin, so the row is committed on its own and survives a stop at any later point.
  // If it cannot be written, the file is not touched.
  if (!core::run_cached(
          *db,
          "INSERT INTO "
          "reader_file_rename_pending(stable_id,source_locator,target_locator,platform_key,"
          "content_digest,revision_hint) VALUES(?1,?2,?3,?4,?5,?6)",
          record.stable_id, record.locator, target_text, platform_key, record.content_digest,
          record.revision_hint)) {
    return core::fail(ReaderError("reader_rename_recovery_required"));
  }
  auto checkpoint = [&](RenameStage stage) -> ReaderStatus {
    // The hook is optional, and without one every stage counts as passed.
    if (neighbours_.rename_checkpoint) return neighbours_.rename_checkpoint(stage);
    return {};
  };
  // Called on the spot, so each early return ends in one result and the transaction object is gone
  // before the journal cleanup below.
  auto renamed = [&]() -> ReaderStatus {
    OSTREL_TRY_VOID(checkpoint(RenameStage::journal_committed));
    auto tx = OSTREL_TRY(begin(*db));
    auto updated = core::run_cached(
        *db,
        "UPDATE local_file_object SET locator=?2,title=?3,display_path=?4,updated_at=?5 WHERE "
        "stable_id=?1 AND locator=?6 AND revision_hint=?7",
        record.stable_id, target_text, *title, display, static_cast<std::int64_t>(now_ms()),
        record.locator, record.revision_hint);
    if (!updated) return core::fail(ReaderError("reader_name_conflict"));
    // No row changes when the stored locator or revision differs from the caller's record, which
    // means the record is out of date.
    if (db->changes() != 1) return core::fail(ReaderError("reader_file_changed"));
    // Part of the transaction, so the journal row disappears only together with the new locator
    // becoming permanent.
    OSTREL_TRY_VOID(storage(core::run_cached(
        *db, "DELETE FROM reader_file_rename_pending WHERE stable_id=?1", record.stable_id)));
    OSTREL_TRY_VOID(checkpoint(RenameStage::identity_updated));
    // The file is renamed after the updates have succeeded but before they are committed, so a
    // failure in the updates leaves the file under its old name.
    OSTREL_TRY_VOID(step(RenameDirection::forward));
    // From here on the file has its new name, so an error is kept in a variable and handled below
    // instead of being returned at once.
    auto committed = checkpoint(RenameStage::file_renamed);
    if (committed) {
      auto done = tx.commit();
      if (!done) committed = core::fail(ReaderError(kStorageUnavailable));
    }
    if (!committed) {
      // The file carries the new name while the database does not: take the
      // name back, or leave the journal row for recovery.
      if (step(RenameDirection::undo)) return core::fail(ReaderError(kStorageUnavailable));
      return core::fail(ReaderError("reader_rename_recovery_required"));
    }
    return {};
  }();
  if (!renamed) {
    // The journal row is kept only when the file's place is in doubt. After other failures it is
    // removed, so it does not block later use of this file.
    if (renamed.error() != "reader_rename_recovery_required") {
      (void)core::run_cached(*db, "DELETE FROM reader_file_rename_pending WHERE stable_id=?1",
                             record.stable_id);
    }
    return core::fail(renamed.error());
  }
  LocalFileRecord out = record;
  out.locator = target_text;
  out.title = *title;
  out.display_path = display;
  return out;
}

}  // namespace ostrel::reader
