/*
 * Wraps a SQLite connection, its prepared statements and its transactions in owning types, and
 * turns failing result codes into error values. A Database opens and configures the connection,
 * then hands out statements, either owned by the caller or kept in its cache. A Statement is
 * bound, stepped, read by column and reset before it is bound again. A Transaction only points at
 * its Database, which must stay in place and open until the transaction ends. Error text is copied
 * out at once, because SQLite's own message lasts only until a later call on the connection.
 */
#include "platform/core/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace ostrel::core {
namespace {

// The low byte of a result code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF gives 5
// (SQLITE_BUSY). Without a connection, the text comes from the code alone.
SqliteError make_error(sqlite3* db, int rc) {
  SqliteError e;
  e.code = rc & 0xFF;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

}  // namespace

std::string describe(const SqliteError& error) {
  return std::string(sqlite3_errstr(error.code)) + ": " + error.message;
}

// ---- Statement --------------------------------------------------------

Statement::Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
Statement::~Statement() { sqlite3_finalize(stmt_); }
Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteError Statement::error_from_db() const {
  sqlite3* db = stmt_ ? sqlite3_db_handle(stmt_) : nullptr;
  return make_error(db, db ? sqlite3_errcode(db) : SQLITE_MISUSE);
}

// Returns from the enclosing method on both outcomes, so it has to be the last statement there.
// The code the bind call returned replaces the one read from the connection, while the message
// still comes from the connection.
#define OSTREL_BIND_CHECK(call) \
  do { \
    int rc_ = (call); \
    if (rc_ != SQLITE_OK) { \
      auto e_ = error_from_db(); \
      e_.code = rc_ & 0xFF; \
      return std::unexpected(std::move(e_)); \
    } \
    return {}; \
  } while (false)

Status<SqliteError> Statement::bind(int index, std::int64_t value) {
  OSTREL_BIND_CHECK(sqlite3_bind_int64(stmt_, index, value));
}
Status<SqliteError> Statement::bind(int index, double value) {
  OSTREL_BIND_CHECK(sqlite3_bind_double(stmt_, index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
// before the statement is stepped.
Status<SqliteError> Statement::bind(int index, std::string_view text) {
  OSTREL_BIND_CHECK(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status<SqliteError> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  OSTREL_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}
Status<SqliteError> Statement::bind(int index, std::nullptr_t) {
  OSTREL_BIND_CHECK(sqlite3_bind_null(stmt_, index));
}
#undef OSTREL_BIND_CHECK

// An error leaves the statement unreset; run() resets it itself, while a caller stepping by hand
// has to do so.
Result<bool, SqliteError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto e = make_error(sqlite3_db_handle(stmt_), rc);
  e.code = rc & 0xFF;
  return fail(std::move(e));
}

// Rows are stepped over and dropped. The reset on both ways out ends the statement's hold on the
// database and clears its bindings, so the parameters must be bound again before another run.
Status<SqliteError> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) {
      reset();
      return fail(r.error());
    }
    if (!*r) break;
  }
  reset();
  return {};
}

void Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
  // has already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
// The text is fetched before its length, since fetching may convert the value and change its byte
// count. The explicit length keeps embedded zero bytes. NULL becomes an empty string;
// column_optional_text tells the two apart.
std::string Statement::column_text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::string_view Statement::column_view(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}
std::vector<std::uint8_t> Statement::column_blob(int col) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}
std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}
std::optional<std::int64_t> Statement::column_optional_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

// ---- Database ---------------------------------------------------------

bool disable_sqlite_memory_statistics() {
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}

Result<Database, SqliteError> Database::open(const std::string& path, SqliteOpenOptions options) {
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, because SQLite usually hands back a handle even
  // when opening fails, and it must still be closed.
  Database db(raw);
  if (rc != SQLITE_OK) return fail(make_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  // Set ahead of the first query, so that even the schema read below waits for a lock instead of
  // failing at once.
  sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  // Reading the schema surfaces SQLITE_NOTADB for a file that is not a
  // database, before any pragma quietly succeeds.
  OSTREL_TRY_VOID(db.exec("SELECT count(*) FROM sqlite_master"));
  // Switching the journal mode may write to the file, so a read-only connection leaves it as it
  // is.
  if (!options.read_only && options.wal) OSTREL_TRY_VOID(db.exec("PRAGMA journal_mode=WAL"));
  // This setting and foreign_keys belong to the connection and are not stored in the file, so
  // every open sets them again.
  OSTREL_TRY_VOID(db.exec("PRAGMA synchronous=FULL"));
  OSTREL_TRY_VOID(db.exec("PRAGMA foreign_keys=ON"));
  return db;
}

Database::~Database() { close(); }

void Database::close() {
  // Cached statements are finalized first; with any left, sqlite3_close_v2 would keep the
  // connection alive until the last one went.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqliteError Database::last_error() const {
  return make_error(db_, db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE);
}

Status<SqliteError> Database::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError e = make_error(db_, rc);
    e.code = rc & 0xFF;
    if (msg) e.message = msg;
    // Frees the message SQLite allocated, after its text was copied; freeing null does nothing.
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

Result<Statement, SqliteError> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // No tail pointer is passed, so only the first statement in the text is compiled and the rest is
  // ignored. The persistent flag tells SQLite that the statement will be kept for long.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(make_error(db_, rc));
  }
  return Statement(stmt);
}

// The same text gives the same Statement, so asking again while a caller is still reading its rows
// resets it under that caller. A failed prepare is not cached and is tried again next time.
Result<Statement*, SqliteError> Database::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    it->second->reset();
    return it->second.get();
  }
  auto stmt = OSTREL_TRY(prepare(sql));
  // Held on the heap, so the pointer handed out stays good when the map grows or the Database is
  // moved.
  auto owned = std::make_unique<Statement>(std::move(stmt));
  Statement* raw = owned.get();
  cache_.emplace(std::string(sql), std::move(owned));
  return raw;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }

Result<std::int64_t, SqliteError> Database::user_version() {
  auto stmt = OSTREL_TRY(prepare("PRAGMA user_version"));
  auto row = OSTREL_TRY(stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

Status<SqliteError> Database::set_user_version(std::int64_t version) {
  // PRAGMA takes no bound parameters; the value is an integer we format.
  std::string sql = "PRAGMA user_version=" + std::to_string(version);
  return exec(sql.c_str());
}

// ---- Transaction ------------------------------------------------------

Result<Transaction, SqliteError> Transaction::begin(Database& db, bool immediate) {
  // IMMEDIATE takes the write lock here, so a competing writer shows up as a busy error now and
  // not at the first write.
  OSTREL_TRY_VOID(db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A destructor has no one to tell; a failed ROLLBACK leaves the transaction
  // open, and the next BEGIN on this connection reports it.
  if (db_) (void)db_->exec("ROLLBACK");
}

// A failed COMMIT keeps the pointer, so the caller may try again, and otherwise the destructor
// rolls back. After a success, a further call does nothing and reports success.
Status<SqliteError> Transaction::commit() {
  if (!db_) return {};
  auto r = db_->exec("COMMIT");
  if (r) db_ = nullptr;
  return r;
}

}  // namespace ostrel::core
