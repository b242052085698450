#include "contexts/feed/infrastructure/store.hpp"

#include <sys/stat.h>

#include <system_error>

#include "contexts/feed/infrastructure/methods.hpp"
#include "contexts/feed/infrastructure/sql.hpp"

namespace ostrel::feed {
namespace {

// IF NOT EXISTS matters because the version is set after this text, so an interrupted run repeats
// it. The partial unique index on triage_decisions allows one active decision per signal: the old
// one must be deactivated before a new one is inserted. In dedup_index a match key belongs to one
// row per match type. The CHECK lists are part of the stored tables, so a new status or action
// needs a migration that rebuilds the table, not just an edit here.
constexpr const char* kStep1 = R"SQL(
CREATE TABLE IF NOT EXISTS subscriptions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  url TEXT NOT NULL UNIQUE,
  feed_url TEXT NOT NULL,
  folder TEXT NOT NULL DEFAULT '未分组',
  frequency TEXT NOT NULL DEFAULT 'hourly' CHECK (frequency IN ('realtime','hourly','daily','weekly')),
  paused INTEGER NOT NULL DEFAULT 0 CHECK (paused IN (0,1)),
  diagnosis TEXT NOT NULL DEFAULT 'normal' CHECK (diagnosis IN ('normal','http_429','timeout','parse_failed','feed_gone','auth_required','content_too_large')),
  last_fetched_at TEXT,
  signal_count INTEGER NOT NULL DEFAULT 0,
  added_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE TABLE IF NOT EXISTS signals (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  guid TEXT,
  source_id TEXT NOT NULL,
  source_name TEXT NOT NULL DEFAULT '',
  published_at TEXT NOT NULL,
  fetched_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  status TEXT NOT NULL DEFAULT 'unseen' CHECK (status IN ('unseen','saved','dismissed','later','promoted','expired')),
  duplicate_group TEXT,
  duplicate_count INTEGER NOT NULL DEFAULT 0,
  language TEXT NOT NULL DEFAULT 'other' CHECK (language IN ('zh','en','ja','other')),
  revisit_at TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE TABLE IF NOT EXISTS triage_decisions (
  id TEXT PRIMARY KEY,
  signal_id TEXT NOT NULL REFERENCES signals(id),
  action TEXT NOT NULL CHECK (action IN ('save','dismiss','later','restore','unsave','un-later')),
  is_active INTEGER NOT NULL DEFAULT 1 CHECK (is_active IN (0,1)),
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  undone_at TEXT
);
CREATE TABLE IF NOT EXISTS fetch_cursors (
  subscription_id TEXT PRIMARY KEY REFERENCES subscriptions(id),
  etag TEXT,
  last_modified TEXT,
  next_fetch_at TEXT,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  last_error_at TEXT
);
CREATE TABLE IF NOT EXISTS capture_receipts (
  id TEXT PRIMARY KEY,
  signal_id TEXT NOT NULL REFERENCES signals(id),
  signal_title TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  author TEXT NOT NULL DEFAULT '',
  captured_at TEXT,
  hash TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'prepared' CHECK (status IN ('prepared','capturing','raw_written','completed','failed_recoverable','failed_terminal')),
  raw_path TEXT,
  source_ref TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE TABLE IF NOT EXISTS dedup_index (
  id TEXT PRIMARY KEY,
  signal_id TEXT NOT NULL REFERENCES signals(id),
  match_type TEXT NOT NULL CHECK (match_type IN ('guid','doi','canonical_url','source_url','title_author_hash')),
  match_key TEXT NOT NULL,
  canonical_signal_id TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
  UNIQUE (match_type, match_key)
);
CREATE INDEX IF NOT EXISTS idx_signals_status_published ON signals(status, published_at DESC);
CREATE INDEX IF NOT EXISTS idx_signals_revisit ON signals(revisit_at) WHERE status = 'later';
CREATE INDEX IF NOT EXISTS idx_fetch_cursors_next ON fetch_cursors(next_fetch_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_triage_signal_active ON triage_decisions(signal_id) WHERE is_active = 1;
CREATE INDEX IF NOT EXISTS idx_signals_source ON signals(source_id, published_at DESC);
)SQL";

// Limits each signal to one capture receipt. If a file already holds two for the same signal,
// creating the index fails and the file stays at version 1.
constexpr const char* kStep2 =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_capture_receipts_signal_id ON "
    "capture_receipts(signal_id);";

// ADD COLUMN has no IF NOT EXISTS form, so a repeated run would fail on the existing column.
// Setting the version inside the same transaction means that both happen or neither does.
constexpr const char* kStep3 =
    "BEGIN IMMEDIATE;"
    "ALTER TABLE capture_receipts ADD COLUMN vault_recent_id TEXT;"
    "PRAGMA user_version = 3;"
    "COMMIT;";

// Numbers the subscriptions of each folder by added_at, then id, in steps of 1024: three in one
// folder get 1024, 2048 and 3072, and the next folder starts at 1024 again. The gaps leave whole
// numbers free, such as 1536 between the first two. The column itself stays nullable.
constexpr const char* kStep4 = R"SQL(
BEGIN IMMEDIATE;
ALTER TABLE subscriptions ADD COLUMN sort_key INTEGER;
UPDATE subscriptions SET sort_key = (
  SELECT n * 1024 FROM (
    SELECT id AS rid, ROW_NUMBER() OVER (PARTITION BY folder ORDER BY added_at, id) AS n FROM subscriptions
  ) WHERE rid = subscriptions.id);
CREATE INDEX IF NOT EXISTS idx_subscriptions_folder_sort ON subscriptions(folder, sort_key, added_at, id);
PRAGMA user_version = 4;
COMMIT;
)SQL";

// Fills dedup_members from the groups already on signals. COALESCE picks one canonical per group:
// first the signal named after "dg-", so group "dg-a1" gives a1 if a1 is still in that group; then
// the earliest dedup_index row that is its own canonical; then the smallest member id. The last
// choice always finds something, as the signal itself is a member, which satisfies the NOT NULL
// column. Signals with no index row get a NULL match type and key.
constexpr const char* kStep5 = R"SQL(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS dedup_members (
  signal_id TEXT PRIMARY KEY REFERENCES signals(id),
  canonical_signal_id TEXT NOT NULL REFERENCES signals(id),
  duplicate_group TEXT NOT NULL,
  match_type TEXT CHECK (match_type IS NULL OR match_type IN ('guid','doi','canonical_url','source_url','title_author_hash')),
  match_key TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_dedup_members_canonical ON dedup_members(canonical_signal_id, signal_id);
INSERT OR IGNORE INTO dedup_members(signal_id, canonical_signal_id, duplicate_group, match_type, match_key)
SELECT s.id,
  COALESCE(
    (SELECT c.id FROM signals c
      WHERE substr(s.duplicate_group, 1, 3) = 'dg-' AND c.id = substr(s.duplicate_group, 4)
        AND c.duplicate_group = s.duplicate_group),
    (SELECT di.canonical_signal_id FROM dedup_index di JOIN signals m ON m.id = di.signal_id
      WHERE m.duplicate_group = s.duplicate_group AND di.canonical_signal_id = di.signal_id
      ORDER BY di.created_at, di.id LIMIT 1),
    (SELECT MIN(m.id) FROM signals m WHERE m.duplicate_group = s.duplicate_group)),
  s.duplicate_group,
  (SELECT di.match_type FROM dedup_index di WHERE di.signal_id = s.id ORDER BY di.created_at, di.id LIMIT 1),
  (SELECT di.match_key FROM dedup_index di WHERE di.signal_id = s.id ORDER BY di.created_at, di.id LIMIT 1)
FROM signals s WHERE s.duplicate_group IS NOT NULL;
PRAGMA user_version = 5;
COMMIT;
)SQL";

// The new column has no default, so existing subscriptions read as NULL and readers must allow for
// that.
constexpr const char* kStep6 =
    "BEGIN IMMEDIATE;"
    "ALTER TABLE subscriptions ADD COLUMN description TEXT;"
    "PRAGMA user_version = 6;"
    "COMMIT;";

// SQLite accepts a NOT NULL column in ADD COLUMN only with a default that is not NULL. Existing
// signals therefore become "rss" with zero local images, while snapshot_path stays NULL.
constexpr const char* kStep7 = R"SQL(
BEGIN IMMEDIATE;
ALTER TABLE signals ADD COLUMN source_type TEXT NOT NULL DEFAULT 'rss' CHECK (source_type IN ('rss','web_clip'));
ALTER TABLE signals ADD COLUMN snapshot_path TEXT;
ALTER TABLE signals ADD COLUMN local_image_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE signals ADD COLUMN local_image_size INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_signals_source_type ON signals(source_type, published_at DESC);
PRAGMA user_version = 7;
COMMIT;
)SQL";

// Gives every signal a random revision of 16 bytes, written as 32 hex digits, and replaces it on
// each insert or update, even one that leaves the values as they were. triage_apply compares it to
// notice a change since the caller's read. INSERT OR IGNORE fills in only signals without a
// revision, so reopening the store does not invalidate those already handed out.
constexpr const char* kOwnerExtensions = R"SQL(
CREATE TABLE IF NOT EXISTS feed_signal_versions (
  signal_id TEXT PRIMARY KEY,
  revision TEXT NOT NULL
);
INSERT OR IGNORE INTO feed_signal_versions(signal_id, revision)
  SELECT id, lower(hex(randomblob(16))) FROM signals;
CREATE TRIGGER IF NOT EXISTS feed_signal_insert_version AFTER INSERT ON signals BEGIN
  INSERT OR REPLACE INTO feed_signal_versions(signal_id, revision) VALUES (new.id, lower(hex(randomblob(16))));
END;
CREATE TRIGGER IF NOT EXISTS feed_signal_update_version AFTER UPDATE ON signals BEGIN
  INSERT OR REPLACE INTO feed_signal_versions(signal_id, revision) VALUES (new.id, lower(hex(randomblob(16))));
END;
CREATE TRIGGER IF NOT EXISTS feed_signal_delete_version AFTER DELETE ON signals BEGIN
  DELETE FROM feed_signal_versions WHERE signal_id = old.id;
END;
)SQL";

// owner_id in feed_assets and feed_image_sources can be a signal id or a preview id, so it has no
// foreign key, and signal_delete and maintenance remove the rows themselves. The last index is on
// signals, so this text can run only after the first migration step.
constexpr const char* kOwnerTables = R"SQL(
CREATE TABLE IF NOT EXISTS feed_capture_intents (
  receipt_id TEXT PRIMARY KEY,
  signal_id TEXT UNIQUE NOT NULL,
  payload TEXT NOT NULL,
  target TEXT NOT NULL,
  digest TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS feed_assets (
  owner_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  url TEXT NOT NULL,
  mime TEXT NOT NULL,
  digest TEXT NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY (owner_id, asset_id)
);
CREATE TABLE IF NOT EXISTS feed_previews (
  id TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS feed_image_sources (
  owner_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  url TEXT NOT NULL,
  PRIMARY KEY (owner_id, asset_id)
);
CREATE INDEX IF NOT EXISTS idx_signals_source_guid ON signals(source_id, guid);
)SQL";

// A refresh marker still present means the process ended inside that
// refresh (a crash, a hang it was killed in): it counts as a failure, and the
// back-off time written with the marker stays, so a feed that brings the
// program down is not fetched again at once on the next start.
core::Status<> record_interrupted_refreshes(core::Database& db) {
  // The rows are copied out first, so that the SELECT on fetch_cursors is finished before
  // fetch_failure is called for each of them.
  std::vector<std::pair<std::string, std::string>> interrupted;
  {
    // A marker without a back-off time gets the current time instead, so the text read from column
    // 1 is never NULL.
    auto stmt = OSTREL_TRY(
        sql::statement(db,
                       "SELECT subscription_id,COALESCE(next_fetch_at,?2) FROM fetch_cursors WHERE "
                       "last_error=?1",
                       std::string(kRefreshMarker), now_iso()));
    while (OSTREL_TRY(sql::step(stmt)))
      interrupted.emplace_back(stmt->column_text(0), stmt->column_text(1));
    stmt->reset();
  }
  for (const auto& [id, next] : interrupted) {
    // The first failure ends the loop and, through open_feed_store, the opening as well.
    auto r = methods::fetch_failure(
        db, Json{{"subscriptionId", id}, {"code", "refresh_interrupted"}, {"nextFetchAt", next}});
    if (!r) return core::fail(r.error().display());
  }
  return {};
}

// The body and the version are written separately, so a stop between them runs the body again on
// the next open. Use this only for steps that can be repeated, as the first two can with IF NOT
// EXISTS.
core::Status<FeedError> run_plain_step(core::Database& db, const char* body, int version) {
  if (auto r = db.exec(body); !r) return core::fail(FeedError::database(r.error().message));
  if (auto r = db.set_user_version(version); !r)
    return core::fail(FeedError::database(r.error().message));
  return {};
}

// The batch must hold its own BEGIN, version change and COMMIT. When a statement in the middle
// fails, the transaction stays open and later statements would join it, hence the ROLLBACK. Its
// result is ignored because it fails too when BEGIN itself did not succeed, and the first error is
// the one worth reporting.
core::Status<FeedError> run_transaction_step(core::Database& db, const char* batch) {
  if (auto r = db.exec(batch); !r) {
    (void)db.exec("ROLLBACK");
    return core::fail(FeedError::database(r.error().message));
  }
  return {};
}

}  // namespace

// Only moves forward: a target at or below the current version runs nothing.
core::Status<FeedError> migrate_to(core::Database& db, int target) {
  auto version = db.user_version();
  if (!version) return core::fail(FeedError::database(version.error().message));
  if (*version > kFeedSchemaVersion)
    return core::fail(FeedError::database("feed_schema_version_unsupported"));
  // A file at version 4 with target 7 runs steps 5, 6 and 7. A negative version counts as 0 and
  // starts at step 1.
  for (int step = static_cast<int>(std::max<std::int64_t>(*version, 0)) + 1; step <= target;
       ++step) {
    core::Status<FeedError> r;
    switch (step) {
      case 1: r = run_plain_step(db, kStep1, 1); break;
      case 2: r = run_plain_step(db, kStep2, 2); break;
      case 3: r = run_transaction_step(db, kStep3); break;
      case 4: r = run_transaction_step(db, kStep4); break;
      case 5: r = run_transaction_step(db, kStep5); break;
      case 6: r = run_transaction_step(db, kStep6); break;
      case 7: r = run_transaction_step(db, kStep7); break;
      default: break;
    }
    // Steps that finished have stored their version, so the next open resumes at the one that
    // failed.
    if (!r) return r;
  }
  return {};
}

// Carries no version of its own. Each statement in the text can be repeated, but signals must
// already exist for the triggers to attach to.
core::Status<FeedError> ensure_owner_extensions(core::Database& db) {
  if (auto r = db.exec(kOwnerExtensions); !r)
    return core::fail(FeedError::database(r.error().message));
  return {};
}

// The order is fixed: the extensions read signals and put triggers on it, so a failed migration
// returns before they are tried.
core::Status<FeedError> ensure_schema(core::Database& db) {
  OSTREL_TRY_VOID(migrate_to(db, kFeedSchemaVersion));
  return ensure_owner_extensions(db);
}

core::Result<core::Database> open_feed_store(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return core::fail(ec.message());
  const auto path = directory / kFeedStoreFile;
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a regular
  // file. A path that does not exist makes lstat fail and passes, to be created by the open below.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return core::fail("feed_store_invalid");

  core::SqliteOpenOptions options;
  options.create = true;
  options.wal = false;  // the version is checked before the file is touched
  // Waits up to two seconds for another connection's lock before a statement fails as busy.
  options.busy_timeout_ms = 2000;
  auto opened = core::Database::open(path.string(), options);
  if (!opened) return core::fail(opened.error().message);
  core::Database db = std::move(*opened);

  auto version = db.user_version();
  if (!version) return core::fail(version.error().message);
  if (*version > kFeedSchemaVersion) return core::fail("feed_schema_unknown");
  // foreign_keys belongs to the connection, not the file, and has no effect inside a transaction,
  // so it is set on every open and before the migrations begin theirs. The delete order in
  // signal_delete depends on it.
  if (auto r = db.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r)
    return core::fail(r.error().message);
  // Each new signal lands at random places in several indexes: a page cache
  // of 64 MiB holds every page a refresh transaction dirties (a larger one
  // only saves re-reads of clean pages from the system's cache), and a
  // checkpoint every 64 MiB of log rather than every 4 MiB writes each such
  // page to the file once for a whole refresh round instead of once for
  // each few feeds (the repository moves it out of the commit). Once
  // checkpointed, the log is cut back to 64 MiB.
  if (auto r = db.exec("PRAGMA cache_size=-65536; PRAGMA wal_autocheckpoint=16384; "
                       "PRAGMA journal_size_limit=67108864");
      !r)
    return core::fail(r.error().message);
  // Every signal insert fires a trigger and so keeps a statement journal of
  // the pages it changes, as does each entry's registration savepoint: held
  // in memory, that is a copy per page rather than two writes to a file.
  if (auto r = db.exec("PRAGMA temp_store=MEMORY"); !r) return core::fail(r.error().message);
  // Runs before the owner tables and the cursor updates below, which need signals and
  // fetch_cursors to exist.
  if (auto r = ensure_schema(db); !r) return core::fail(r.error().display());
  if (auto r = db.exec(kOwnerTables); !r) return core::fail(r.error().message);
  // Every marker found here is taken as left by an ended process, so the store must be open before
  // a fetch writes its own. The literal has to stay equal to kInitialFetchMarker. The next fetch
  // time becomes now, whereas an interrupted refresh keeps its back-off time.
  auto reset = sql::execute(
      db,
      "UPDATE fetch_cursors SET last_error='initial_fetch_interrupted',next_fetch_at=?1 "
      "WHERE last_error='__OSTREL_INITIAL_FETCH_OWNER__'",
      now_iso());
  if (!reset) return core::fail(reset.error());
  if (auto r = record_interrupted_refreshes(db); !r) return core::fail(r.error());
  return db;
}

}  // namespace ostrel::feed
