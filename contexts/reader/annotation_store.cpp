/*
 * Keeps annotation threads in SQLite, each owned by a source object of kind 'local' or 'vault'. A
 * save or delete checks the scope, answers a repeated operation from its receipt, compares
 * revisions, and then writes the thread, receipt and audit row in one transaction; the kept
 * listings are told only after the commit. Listings are served from a kept snapshot while the
 * database's change stamp still matches, and are read again otherwise. The schema functions bring
 * older stores to the source-object parent table and the three-column index that the listings
 * order by.
 */
#include "contexts/reader/annotation_store.hpp"

#include <algorithm>
#include <string>

#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/listing_snapshots.hpp"
#include "contexts/reader/sql_support.hpp"
#include "platform/core/text.hpp"

namespace ostrel::reader {
namespace annotation_store {

namespace {

// The search resumes after the inserted text, not inside it. This matters because
// "annotation_thread_next" contains "annotation_thread": resuming at the same place would match
// again without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

constexpr const char* kScopeDenied = "annotation_scope_denied";
constexpr const char* kIdentityMissing = "annotation_identity_missing";

}  // namespace

bool is_vault_identity(std::string_view id) {
  return id.size() >= kVaultPrefix.size() && id.substr(0, kVaultPrefix.size()) == kVaultPrefix;
}

namespace {

// OR IGNORE keeps the kind of a source already present, so an id registered as 'vault' is not
// turned into 'local' by having threads. Both callers run this inside their own transaction.
core::Status<core::SqliteError> insert_annotation_sources(core::Database& db) {
  return db.exec(
      "INSERT OR IGNORE INTO annotation_source_object(stable_id,kind) SELECT "
      "stable_id,'local' FROM "
      "local_file_object;"
      "INSERT OR IGNORE INTO annotation_source_object(stable_id,kind) SELECT "
      "stable_id,'local' FROM "
      "annotation_thread;");
}

}  // namespace

core::Status<core::SqliteError> fill_annotation_sources(core::Database& db) {
  // Almost always every source is in place, and a read says so without the
  // write lock and commit the inserts would take.
  {
    auto missing = OSTREL_TRY(db.prepare(
        "SELECT 1 FROM local_file_object o WHERE NOT EXISTS(SELECT 1 FROM "
        "annotation_source_object s WHERE s.stable_id=o.stable_id) UNION ALL SELECT 1 FROM "
        "annotation_thread t WHERE NOT EXISTS(SELECT 1 FROM annotation_source_object s WHERE "
        "s.stable_id=t.stable_id) LIMIT 1"));
    // No row means nothing is missing. The block also ends the read before the transaction below
    // begins.
    if (!OSTREL_TRY(missing.step())) return {};
  }
  auto tx = OSTREL_TRY(core::Transaction::begin(db, false));
  OSTREL_TRY_VOID(insert_annotation_sources(db));
  return tx.commit();
}

// Rebuilds annotation_thread so that its stable_id refers to annotation_source_object. The table
// is created under a second name from its own stored definition, filled, and renamed into place,
// all in one transaction, so a failure part way leaves the old table as it was.
core::Status<core::SqliteError> migrate_annotation_parent(core::Database& db) {
  auto tx = OSTREL_TRY(core::Transaction::begin(db, false));
  OSTREL_TRY_VOID(
      db.exec("CREATE TABLE IF NOT EXISTS annotation_source_object(stable_id TEXT PRIMARY KEY,kind "
              "TEXT NOT NULL "
              "CHECK(kind IN ('local','vault')));"
              "CREATE TABLE IF NOT EXISTS vault_annotation_retired(stable_id TEXT PRIMARY "
              "KEY,operation_id TEXT NOT NULL,"
              "moved_to TEXT NOT NULL);"));
  // The parent rows go in before the threads are copied, so that each copied thread already has
  // the source its new foreign key asks for.
  OSTREL_TRY_VOID(insert_annotation_sources(db));
  std::string sql;
  {
    // The block ends this read before the schema is changed below; SQLite refuses to drop a table
    // while a statement on the connection is still active.
    auto stmt =
        OSTREL_TRY(db.prepare("SELECT sql FROM sqlite_master WHERE name='annotation_thread'"));
    if (!OSTREL_TRY(stmt.step())) {
      return core::fail(core::SqliteError{1, 1, "annotation_thread has no stored definition"});
    }
    sql = stmt.column_text(0);
  }
  // Already migrated: only the tables and source rows added above are committed, which makes a
  // repeated call harmless to the threads.
  if (sql.find("REFERENCES annotation_source_object") != std::string::npos) return tx.commit();
  // Renames the table inside its own definition: "CREATE TABLE annotation_thread(" becomes "CREATE
  // TABLE annotation_thread_next(". The stored definition carries any columns added since the
  // table was made.
  replace_all(sql, "annotation_thread", "annotation_thread_next");
  replace_all(sql, "REFERENCES local_file_object", "REFERENCES annotation_source_object");
  // Reached with no match when the old column had no foreign key at all. A plain "stable_id TEXT
  // NOT NULL," then gains the reference; a definition that pointed at local_file_object was
  // already rewritten above.
  if (sql.find("REFERENCES annotation_source_object") == std::string::npos) {
    replace_all(sql, "stable_id TEXT NOT NULL,",
                "stable_id TEXT NOT NULL REFERENCES annotation_source_object(stable_id),");
  }
  // The definition is derived from the stored schema, never from input.
  OSTREL_TRY_VOID(db.exec(sql.c_str()));
  // SELECT * relies on both tables having the same columns in the same order, which holds because
  // one definition was derived from the other. Dropping the old table drops its index too, hence
  // the CREATE INDEX at the end.
  OSTREL_TRY_VOID(
      db.exec("INSERT INTO annotation_thread_next SELECT * FROM annotation_thread;"
              "DROP TABLE annotation_thread;"
              "ALTER TABLE annotation_thread_next RENAME TO annotation_thread;"
              "CREATE INDEX annotation_thread_stable ON "
              "annotation_thread(stable_id,updated_at,annotation_id);"));
  return tx.commit();
}

core::Status<core::SqliteError> widen_annotation_index(core::Database& db) {
  {
    auto columns = OSTREL_TRY(
        db.prepare("SELECT count(*) FROM pragma_index_info('annotation_thread_stable')"));
    // Three columns mean the wide form is in place. A missing index counts as 0 and is built
    // below, just like the one-column form.
    if (OSTREL_TRY(columns.step()) && columns.column_int64(0) == 3) return {};
  }
  // Stores made before the listing order was indexed have the one-column
  // form; the wider index serves every lookup the narrow one did.
  auto tx = OSTREL_TRY(core::Transaction::begin(db, true));
  OSTREL_TRY_VOID(
      db.exec("DROP INDEX IF EXISTS annotation_thread_stable;"
              "CREATE INDEX annotation_thread_stable ON "
              "annotation_thread(stable_id,updated_at,annotation_id);"));
  return tx.commit();
}

// Decides whether an annotation may be written under this source and scope. It is called inside
// the save or delete transaction, so what it finds still holds when the write follows.
ReaderStatus ensure_annotation_scope(core::Database& db, std::string_view stable_id,
                                     std::string_view annotation_id, std::string_view operation_id,
                                     std::string_view scope) {
  if (scope == "vault") {
    // A retired vault id takes no more writes, even though its source row may still exist.
    auto retired = OSTREL_TRY(storage(core::bind_cached(
        db, "SELECT 1 FROM vault_annotation_retired WHERE stable_id=?1", stable_id)));
    if (OSTREL_TRY(storage(retired->step()))) return core::fail(ReaderError(kScopeDenied));
  } else if (scope == "local") {
    {
      // A local source has to be known as a file object first. It is then registered on the spot,
      // whereas a vault source must already have been registered, or the kind check below fails.
      auto known = OSTREL_TRY(storage(
          core::bind_cached(db, "SELECT 1 FROM local_file_object WHERE stable_id=?1", stable_id)));
      if (!OSTREL_TRY(storage(known->step()))) return core::fail(ReaderError(kIdentityMissing));
    }
    OSTREL_TRY_VOID(storage(core::run_cached(
        db, "INSERT OR IGNORE INTO annotation_source_object VALUES(?1,'local')", stable_id)));
  }
  {
    auto source = OSTREL_TRY(storage(core::bind_cached(
        db, "SELECT kind FROM annotation_source_object WHERE stable_id=?1", stable_id)));
    // The stored kind must equal the requested scope, so an id registered as 'vault' cannot be
    // written through "local". A scope other than these two fails here as well, since the table
    // admits no other kind.
    if (!OSTREL_TRY(storage(source->step())) || source->column_text(0) != scope) {
      return core::fail(ReaderError(kIdentityMissing));
    }
  }
  {
    // An existing annotation stays with its source: a write naming another stable_id is refused. A
    // new annotation has no row yet and passes.
    auto thread = OSTREL_TRY(storage(core::bind_cached(
        db, "SELECT stable_id FROM annotation_thread WHERE annotation_id=?1", annotation_id)));
    if (OSTREL_TRY(storage(thread->step())) && thread->column_text(0) != stable_id) {
      return core::fail(ReaderError(kScopeDenied));
    }
  }
  // An operation id belongs to one annotation. Without this check, reusing it for another would be
  // answered as a replay, with the first annotation's revision.
  auto receipt = OSTREL_TRY(storage(core::bind_cached(
      db, "SELECT annotation_id FROM annotation_write_receipt WHERE operation_id=?1",
      operation_id)));
  if (OSTREL_TRY(storage(receipt->step())) && receipt->column_text(0) != annotation_id) {
    return core::fail(ReaderError(kScopeDenied));
  }
  return {};
}

// Reads by position, so the query must select the columns in the order of kThreadColumns. Texts
// are assigned in place, letting a record reused for many rows keep its buffers.
void read_annotation_row(const core::Statement& row, AnnotationRecord& into) {
  into.annotation_id.assign(row.column_view(0));
  into.stable_id.assign(row.column_view(1));
  into.revision = row.column_int64(2);
  into.status.assign(row.column_view(3));
  into.author.assign(row.column_view(4));
  into.created_at.assign(row.column_view(5));
  into.body.assign(row.column_view(6));
  into.selected_text.assign(row.column_view(7));
  into.anchor_json.assign(row.column_view(8));
  into.replies_json.assign(row.column_view(9));
  // The record may still hold the previous row's resolution, so a null column has to clear it
  // explicitly.
  if (row.column_is_null(10)) {
    into.resolution_json.reset();
  } else if (into.resolution_json) {
    into.resolution_json->assign(row.column_view(10));
  } else {
    into.resolution_json.emplace(row.column_view(10));
  }
  into.updated_at = row.column_int64(11);
  into.mark.assign(row.column_view(12));
  into.style_json.assign(row.column_view(13));
}

}  // namespace annotation_store

namespace {

constexpr const char* kInvalid = "annotation_invalid";

bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

// The committed revision of an operation id, when it has a receipt.
ReaderResult<std::optional<std::int64_t>> receipt_revision(core::Database& db,
                                                           std::string_view operation_id) {
  auto query = OSTREL_TRY(storage(core::bind_cached(
      db, "SELECT revision FROM annotation_write_receipt WHERE operation_id=?1", operation_id)));
  if (!OSTREL_TRY(storage(query->step()))) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(query->column_int64(0));
}

// Ends in "WHERE " so that callers append their own condition. The column order is a contract with
// read_annotation_row, which reads by index; change both together.
constexpr std::string_view kThreadColumns =
    "SELECT "
    "annotation_id,stable_id,revision,status,author,created_at,body,selected_text,anchor_json,"
    "replies_json,resolution_json,updated_at,mark,style_json FROM annotation_thread WHERE ";

// The thread as a listing now reads it: what a save or delete changed.
ReaderResult<AnnotationRecord> thread_row(core::Database& db, std::string_view annotation_id) {
  // Built on the first call and kept, so that later calls do not join the text again.
  static const std::string sql = std::string(kThreadColumns).append("annotation_id=?1");
  auto query = OSTREL_TRY(storage(core::bind_cached(db, sql, annotation_id)));
  if (!OSTREL_TRY(storage(query->step()))) return core::fail(ReaderError(kStorageUnavailable));
  AnnotationRecord record;
  annotation_store::read_annotation_row(*query, record);
  return record;
}

// Runs in the caller's transaction, so a receipt exists only if the change it vouches for was
// committed. The receipt insert names no columns and depends on the table having exactly these
// four in this order.
ReaderStatus write_receipt_and_audit(core::Database& db, std::string_view operation_id,
                                     std::string_view annotation_id, std::string_view stable_id,
                                     std::int64_t revision, const char* operation,
                                     std::int64_t now) {
  OSTREL_TRY_VOID(
      storage(core::run_cached(db, "INSERT INTO annotation_write_receipt VALUES(?1,?2,?3,?4)",
                               operation_id, annotation_id, revision, now)));
  return storage(core::run_cached(
      db,
      "INSERT INTO annotation_audit(operation_id,annotation_id,stable_id,revision,operation,"
      "committed_at) VALUES(?1,?2,?3,?4,?5,?6)",
      operation_id, annotation_id, stable_id, revision, operation, now));
}

}  // namespace

ReaderResult<std::int64_t> KnowledgeReaderStore::save_annotation_scoped(
    const AnnotationSaveCommand& c, std::string_view scope) {
  // Checked before the database is locked, so a malformed command never opens a transaction. The
  // JSON fields only have to be well formed; an absent resolution_json is allowed.
  if (blank(c.annotation_id) || blank(c.stable_id) || blank(c.operation_id) || blank(c.author) ||
      !one_of(c.status, {"open", "deleted", "resolved", "converted"}) ||
      !one_of(c.mark, {"highlight", "underline", "strikethrough", "annotation"}) ||
      c.expected_revision < 0 || !is_well_formed_json(c.anchor_json) ||
      !is_well_formed_json(c.replies_json) || !is_well_formed_json(c.style_json) ||
      (c.resolution_json && !is_well_formed_json(*c.resolution_json))) {
    return core::fail(ReaderError(kInvalid));
  }
  auto db = OSTREL_TRY(lock_db());
  // Taken before the transaction so that after_write can be given the state the kept listings were
  // in ahead of this change.
  const auto before = stamp_before_write(*db);
  auto tx = OSTREL_TRY(begin(*db));
  // Comes before the replay lookup, so an operation id that belongs to another annotation is
  // refused rather than answered.
  OSTREL_TRY_VOID(annotation_store::ensure_annotation_scope(*db, c.stable_id, c.annotation_id,
                                                            c.operation_id, scope));
  // Comes before the revision check so that a retry succeeds. A save expecting 3 commits 4; sent
  // again with the same operation id it returns 4 from the receipt, where the comparison below
  // would report a conflict of 4 against 3.
  if (auto replay = OSTREL_TRY(receipt_revision(*db, c.operation_id))) return *replay;
  {
    auto source = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT 1 FROM annotation_source_object WHERE stable_id=?1", c.stable_id)));
    if (!OSTREL_TRY(storage(source->step())))
      return core::fail(ReaderError("annotation_identity_missing"));
  }
  // Zero stands for an annotation with no row yet: a first save expects revision 0 and is stored
  // as 1.
  std::int64_t current = 0;
  {
    auto query = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT revision FROM annotation_thread WHERE annotation_id=?1", c.annotation_id)));
    if (OSTREL_TRY(storage(query->step()))) current = query->column_int64(0);
  }
  if (current != c.expected_revision)
    return core::fail(ReaderError("annotation_revision_conflict"));
  const std::int64_t revision = c.expected_revision + 1;
  const auto now = static_cast<std::int64_t>(now_ms());
  // Insert and update share one statement. On an existing annotation stable_id is rewritten with
  // the same value, because the scope check has already refused a different one.
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db,
      "INSERT INTO "
      "annotation_thread(annotation_id,stable_id,revision,status,author,created_at,body,selected_"
      "text,"
      "anchor_json,replies_json,resolution_json,updated_at,mark,style_json) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT(annotation_id) DO UPDATE "
      "SET "
      "stable_id=excluded.stable_id,revision=excluded.revision,status=excluded.status,author="
      "excluded.author,"
      "created_at=excluded.created_at,body=excluded.body,selected_text=excluded.selected_text,"
      "anchor_json=excluded.anchor_json,replies_json=excluded.replies_json,"
      "resolution_json=excluded.resolution_json,updated_at=excluded.updated_at,mark=excluded.mark,"
      "style_json=excluded.style_json",
      c.annotation_id, c.stable_id, revision, c.status, c.author, c.created_at, c.body,
      c.selected_text, c.anchor_json, c.replies_json, c.resolution_json, now, c.mark,
      c.style_json)));
  OSTREL_TRY_VOID(write_receipt_and_audit(*db, c.operation_id, c.annotation_id, c.stable_id,
                                          revision, "save", now));
  // Read back inside the transaction: if that fails, the save fails before anything is committed.
  // The kept listings are told after the commit, so they never show a change that did not take
  // place.
  ThreadChange change{.scope = std::string(scope),
                      .record = OSTREL_TRY(thread_row(*db, c.annotation_id))};
  OSTREL_TRY_VOID(storage(tx.commit()));
  snapshots_->after_write(*db, before, {}, change);
  return revision;
}

ReaderResult<std::int64_t> KnowledgeReaderStore::delete_annotation_scoped(
    const AnnotationDeleteCommand& c, std::string_view scope) {
  if (blank(c.annotation_id) || blank(c.stable_id) || blank(c.operation_id) ||
      c.expected_revision < 0) {
    return core::fail(ReaderError(kInvalid));
  }
  auto db = OSTREL_TRY(lock_db());
  const auto before = stamp_before_write(*db);
  auto tx = OSTREL_TRY(begin(*db));
  OSTREL_TRY_VOID(annotation_store::ensure_annotation_scope(*db, c.stable_id, c.annotation_id,
                                                            c.operation_id, scope));
  if (auto replay = OSTREL_TRY(receipt_revision(*db, c.operation_id))) return *replay;
  const std::int64_t revision = c.expected_revision + 1;
  const auto now = static_cast<std::int64_t>(now_ms());
  // The row is kept and marked 'deleted' under the next revision. Existence, owner and expected
  // revision are all tested by the WHERE clause, so an unknown annotation is reported as a
  // revision conflict too.
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db,
      "UPDATE annotation_thread SET status='deleted',revision=?3,updated_at=?4 WHERE "
      "annotation_id=?1 AND stable_id=?2 AND revision=?5",
      c.annotation_id, c.stable_id, revision, now, c.expected_revision)));
  // Has to be read before the receipt and audit inserts, which would replace the count.
  if (db->changes() != 1) return core::fail(ReaderError("annotation_revision_conflict"));
  OSTREL_TRY_VOID(write_receipt_and_audit(*db, c.operation_id, c.annotation_id, c.stable_id,
                                          revision, "delete", now));
  ThreadChange change{.scope = std::string(scope),
                      .record = OSTREL_TRY(thread_row(*db, c.annotation_id))};
  OSTREL_TRY_VOID(storage(tx.commit()));
  snapshots_->after_write(*db, before, {}, change);
  return revision;
}

ReaderResult<std::vector<AnnotationRecord>> KnowledgeReaderStore::list_annotations_scoped(
    std::optional<std::string_view> stable_id, std::string_view scope) {
  std::vector<AnnotationRecord> out;
  // The record passed in may be overwritten by the next row, so push_back has to take a copy.
  OSTREL_TRY_VOID(each_annotation_scoped(
      stable_id, scope, [&](const AnnotationRecord& record) { out.push_back(record); }));
  return out;
}

ReaderStatus KnowledgeReaderStore::each_annotation_scoped(
    std::optional<std::string_view> stable_id, std::string_view scope,
    const std::function<void(const AnnotationRecord&)>& each) {
  auto db = OSTREL_TRY(lock_db());
  // Taken before the rows are read but stored only after the last one. A stamp taken afterwards
  // could vouch for rows read before a change.
  const auto stamp = OSTREL_TRY(storage(core::change_stamp(*db)));
  auto& kept = snapshots_->threads;
  // A listing of all sources in a scope is an entry of its own, so whether a stable_id is present
  // has to match as well as its value.
  auto snapshot = std::find_if(kept.begin(), kept.end(), [&](const ThreadSnapshot& candidate) {
    return candidate.scope == scope && candidate.stable_id.has_value() == stable_id.has_value() &&
           (!stable_id || *candidate.stable_id == *stable_id);
  });
  if (snapshot != kept.end() && snapshot->stamp == stamp) {
    for (const auto& record : snapshot->rows) each(record);
    return {};
  }
  if (snapshot == kept.end()) {
    // At the limit the entry at the front, the one inserted longest ago, makes room. Being used
    // again does not move an entry back.
    if (kept.size() >= kMaxKeptThreadListings) kept.erase(kept.begin());
    snapshot = kept.insert(
        kept.end(), ThreadSnapshot{.stamp = {},
                                   .stable_id = stable_id ? std::optional<std::string>(*stable_id)
                                                          : std::nullopt,
                                   .scope = std::string(scope),
                                   .rows = {}});
  }
  // Stale until read through: a failure on the way leaves it unusable.
  snapshot->stamp = {};
  auto& rows = snapshot->rows;
  std::size_t count = 0;
  bool keeping = true;
  // The rows are read into the kept ones, their texts keeping their
  // capacity; past the kept length one record serves all rows.
  AnnotationRecord record;
  auto collect = [&](core::ScopedStatement query) -> ReaderStatus {
    while (OSTREL_TRY(storage(query->step()))) {
      // The listing has outgrown what may be kept. Rows read so far have already gone to the
      // callback, so dropping them loses nothing for the caller.
      if (keeping && count >= kMaxKeptListingRows) {
        keeping = false;
        rows.clear();
        rows.shrink_to_fit();
      }
      // Grows only once the rows left from the previous reading are used up; until then they are
      // overwritten in place.
      if (keeping && count == rows.size()) rows.emplace_back();
      AnnotationRecord& into = keeping ? rows[count++] : record;
      annotation_store::read_annotation_row(*query, into);
      each(into);
    }
    return {};
  };
  if (stable_id) {
    // One source's threads come in the order of the annotation_thread_stable
    // index: no sort.
    static const std::string sql = std::string(kThreadColumns)
                                       .append(
                                           "stable_id=?1 AND stable_id IN (SELECT stable_id FROM "
                                           "annotation_source_object WHERE kind=?2) ORDER BY "
                                           "updated_at ASC,annotation_id ASC");
    auto query = OSTREL_TRY(storage(core::bind_cached(*db, sql, *stable_id, scope)));
    OSTREL_TRY_VOID(collect(std::move(query)));
  } else {
    static const std::string sql = std::string(kThreadColumns)
                                       .append(
                                           "stable_id IN (SELECT stable_id FROM "
                                           "annotation_source_object WHERE kind=?1) ORDER BY "
                                           "updated_at ASC,annotation_id ASC");
    auto query = OSTREL_TRY(storage(core::bind_cached(*db, sql, scope)));
    OSTREL_TRY_VOID(collect(std::move(query)));
  }
  // The kept rows were given up on the way, so the entry goes too rather than standing for an
  // empty listing.
  if (!keeping) {
    kept.erase(snapshot);
    return {};
  }
  // Cuts off leftovers of a longer earlier reading: with 5 rows kept and 3 read now, the last 2
  // are removed before the stamp makes the snapshot usable.
  rows.resize(count);
  snapshot->stamp = stamp;
  return {};
}

// Makes a vault id acceptable to ensure_annotation_scope under the "vault" scope. Ids without the
// vault prefix and retired ids are denied; registering the same id again changes nothing and
// succeeds.
ReaderStatus KnowledgeReaderStore::register_vault_annotation_parent(std::string_view id) {
  if (!annotation_store::is_vault_identity(id))
    return core::fail(ReaderError("annotation_scope_denied"));
  auto db = OSTREL_TRY(lock_db());
  {
    auto retired = OSTREL_TRY(storage(
        core::bind_cached(*db, "SELECT 1 FROM vault_annotation_retired WHERE stable_id=?1", id)));
    if (OSTREL_TRY(storage(retired->step())))
      return core::fail(ReaderError("annotation_scope_denied"));
  }
  return storage(core::run_cached(
      *db, "INSERT OR IGNORE INTO annotation_source_object VALUES(?1,'vault')", id));
}

}  // namespace ostrel::reader
