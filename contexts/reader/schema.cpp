/*
 * Holds the reader database's SQL definitions, adds columns that older tables lack, and hashes the
 * live schema to tell whether any of that work is needed. The base definitions must run before
 * upgrade_columns, because its ALTER statements need the tables to exist. SQLite keeps the text of
 * each definition, so the hash depends on the exact wording of the SQL here as well as on its
 * meaning.
 */
#include "contexts/reader/schema.hpp"

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/fnv.hpp"

namespace ostrel::reader::schema {

// A file identity has a unique locator, and a unique platform_key where that is not NULL, so
// several identities without a key can coexist. derived_docx_target_once allows one receipt per
// target path. An edit to a table or index definition, even to its spacing, changes the stored
// text and with it the digest below.
const char* const kBaseSchema =
    "CREATE TABLE IF NOT EXISTS local_file_object(stable_id TEXT PRIMARY KEY,locator TEXT NOT NULL "
    "UNIQUE,"
    "platform_key TEXT,fingerprint TEXT NOT NULL,title TEXT NOT NULL,display_path TEXT NOT NULL,"
    "byte_size INTEGER NOT NULL,modified_ms INTEGER NOT NULL,revision_hint TEXT NOT NULL,"
    "updated_at INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS local_file_platform_key ON local_file_object(platform_key) "
    "WHERE platform_key IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS reader_history(stable_id TEXT PRIMARY KEY REFERENCES "
    "local_file_object(stable_id),pinned INTEGER NOT NULL,in_recent INTEGER NOT NULL,"
    "last_opened_at INTEGER NOT NULL,last_page INTEGER NOT NULL,scroll_offset REAL NOT NULL,"
    "zoom INTEGER NOT NULL,page_count INTEGER NOT NULL);"
    // The reading queue in its listed order, so listing it sorts nothing.
    "CREATE INDEX IF NOT EXISTS reader_history_queue ON reader_history(pinned DESC,"
    "last_opened_at DESC) WHERE pinned=1 OR in_recent=1;"
    "CREATE TABLE IF NOT EXISTS reader_open_receipt(intent_item_id TEXT PRIMARY KEY,stable_id TEXT "
    "NOT NULL,"
    "committed_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS derived_docx_receipt(operation_id TEXT PRIMARY KEY,"
    "source_stable_id TEXT NOT NULL,source_digest TEXT NOT NULL,output_digest TEXT NOT NULL,"
    "target_locator TEXT NOT NULL,output_stable_id TEXT,output_revision_hint TEXT,job_id TEXT,"
    "review_revision INTEGER,generation INTEGER,plan_digest TEXT,status TEXT NOT NULL "
    "CHECK(status IN ('pending','committed','conflict')),committed_at INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS derived_docx_target_once ON "
    "derived_docx_receipt(target_locator);"
    "CREATE TABLE IF NOT EXISTS derived_docx_aborted(operation_id TEXT PRIMARY KEY,"
    "source_stable_id TEXT NOT NULL,source_digest TEXT NOT NULL,output_digest TEXT NOT NULL,"
    "target_locator TEXT NOT NULL,job_id TEXT,review_revision INTEGER,generation "
    "INTEGER,plan_digest TEXT,"
    "failure_code TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS reader_open_intent(intent_item_id TEXT PRIMARY KEY,locator TEXT,"
    "display_name TEXT NOT NULL,origin TEXT NOT NULL,received_at INTEGER NOT NULL,status TEXT NOT "
    "NULL,"
    "failure_code TEXT);"
    "CREATE TABLE IF NOT EXISTS annotation_thread(annotation_id TEXT PRIMARY KEY,"
    "stable_id TEXT NOT NULL REFERENCES local_file_object(stable_id),revision INTEGER NOT NULL,"
    "status TEXT NOT NULL,author TEXT NOT NULL,created_at TEXT NOT NULL,body TEXT NOT NULL,"
    "selected_text TEXT NOT NULL,anchor_json TEXT NOT NULL,replies_json TEXT NOT "
    "NULL,resolution_json TEXT,"
    "updated_at INTEGER NOT NULL,mark TEXT NOT NULL DEFAULT 'annotation',"
    "style_json TEXT NOT NULL DEFAULT '{}');"
    // A source's threads in their listed order (update time, then id).
    "CREATE INDEX IF NOT EXISTS annotation_thread_stable ON "
    "annotation_thread(stable_id,updated_at,annotation_id);"
    "CREATE TABLE IF NOT EXISTS annotation_write_receipt(operation_id TEXT PRIMARY KEY,"
    "annotation_id TEXT NOT NULL,revision INTEGER NOT NULL,committed_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS annotation_audit(audit_seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "operation_id TEXT NOT NULL,annotation_id TEXT NOT NULL,stable_id TEXT NOT NULL,revision "
    "INTEGER NOT NULL,"
    "operation TEXT NOT NULL,committed_at INTEGER NOT NULL);";

// stable_id has no foreign key here, unlike in reader_history, so a row can exist without a
// local_file_object entry.
const char* const kClipHistorySchema =
    "CREATE TABLE IF NOT EXISTS reader_clip_history(stable_id TEXT PRIMARY KEY,pinned INTEGER NOT "
    "NULL,"
    "in_recent INTEGER NOT NULL,visited_at INTEGER NOT NULL,last_page INTEGER NOT NULL,"
    "scroll_offset REAL NOT NULL,zoom INTEGER NOT NULL);";

// With stable_id as the primary key, a file can have at most one rename pending.
const char* const kRenameJournalSchema =
    "CREATE TABLE IF NOT EXISTS reader_file_rename_pending(stable_id TEXT PRIMARY KEY REFERENCES "
    "local_file_object(stable_id),source_locator TEXT NOT NULL,target_locator TEXT NOT NULL,"
    "platform_key TEXT NOT NULL,content_digest TEXT NOT NULL,revision_hint TEXT NOT NULL);";

namespace {

using Column = std::pair<std::string_view, const char*>;

// Compares the live column names with the wanted ones and adds those that are absent. Running it
// again is harmless, and since columns are checked one by one, an upgrade that stopped halfway
// carries on where it left off.
core::Status<core::SqliteError> add_missing(core::Database& db, const char* table_info,
                                            const char* alter,
                                            std::initializer_list<Column> columns) {
  std::set<std::string> existing;
  {
    auto stmt = OSTREL_TRY(db.prepare(table_info));
    while (OSTREL_TRY(stmt.step())) existing.insert(stmt.column_text(1));
  }
  for (const auto& [name, definition] : columns) {
    if (existing.count(std::string(name))) continue;
    // alter ends with a space, so the two parts join into, for example, "ALTER TABLE
    // derived_docx_receipt ADD COLUMN job_id TEXT".
    const std::string sql = std::string(alter) + definition;
    OSTREL_TRY_VOID(db.exec(sql.c_str()));
  }
  return {};
}

}  // namespace

// The lineage columns are nullable, so receipts from before the upgrade read NULL there. Lookups
// that require lineage, such as copy_identity_locked, pass those rows over.
core::Status<core::SqliteError> upgrade_columns(core::Database& db) {
  OSTREL_TRY_VOID(add_missing(db, "PRAGMA table_info(derived_docx_receipt)",
                              "ALTER TABLE derived_docx_receipt ADD COLUMN ",
                              {{"job_id", "job_id TEXT"},
                               {"review_revision", "review_revision INTEGER"},
                               {"generation", "generation INTEGER"},
                               {"plan_digest", "plan_digest TEXT"}}));
  // SQLite accepts a NOT NULL column on an existing table only with a non-NULL default. Older
  // threads therefore read as mark 'annotation' with style '{}'.
  return add_missing(db, "PRAGMA table_info(annotation_thread)",
                     "ALTER TABLE annotation_thread ADD COLUMN ",
                     {{"mark", "mark TEXT NOT NULL DEFAULT 'annotation'"},
                      {"style_json", "style_json TEXT NOT NULL DEFAULT '{}'"}});
}

// Must change together with the definitions. Left at its old value, it would still match stores
// made before the change, and is_current would let them skip the new definitions.
const std::uint64_t kCurrentDefinitionsDigest = 0x4bb8209c4c47ceb3;

// The ORDER BY makes the digest independent of the order in which tables and indexes were created.
core::Result<std::uint64_t, core::SqliteError> definitions_digest(core::Database& db) {
  auto stmt =
      OSTREL_TRY(db.prepare("SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY type,name"));
  std::string rows;
  while (OSTREL_TRY(stmt.step())) {
    // A field ends with \x1f and a row with \x1e, so that values cannot run together: without the
    // separators, "ab" then "c" would hash the same as "a" then "bc".
    for (int col = 0; col < 4; ++col) {
      // An automatic index has no text; "\x01" keeps it apart from an empty one.
      if (stmt.column_is_null(col)) rows += '\x01';
      else rows += stmt.column_view(col);
      rows += '\x1f';
    }
    rows += '\x1e';
  }
  return core::fnv1a64(rows);
}

// A failed read of the schema comes back as an error, not as false.
core::Result<bool, core::SqliteError> is_current(core::Database& db) {
  return OSTREL_TRY(definitions_digest(db)) == kCurrentDefinitionsDigest;
}

}  // namespace ostrel::reader::schema
