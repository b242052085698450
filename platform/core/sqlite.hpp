#pragma once
// Thin RAII wrapper over SQLite. Every database is opened in WAL mode with
// synchronous FULL, foreign keys on and a busy timeout. SQL text is always a
// literal of the caller's: values travel as bound parameters only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::core {

struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_NOTADB, ...)
  int extended_code = 0;  // extended result code
  std::string message;
};

struct SqliteOpenOptions {
  bool create = true;
  bool read_only = false;
  bool wal = true;
  int busy_timeout_ms = 5000;
};

// Turns SQLite's memory statistics off for the process. With them on, every
// allocation SQLite makes takes one process-wide mutex, so databases opened
// on several threads at once (a program's start) queue on each other. Call
// before any database opens and before other threads start; false when
// SQLite was already in use, which changes nothing. Nothing of ours reads
// the statistics or sets a heap limit.
bool disable_sqlite_memory_statistics();

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based as in SQLite.
  Status<SqliteError> bind(int index, std::int64_t value);
  Status<SqliteError> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Status<SqliteError> bind(int index, double value);
  Status<SqliteError> bind(int index, std::string_view text);
  Status<SqliteError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Status<SqliteError> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  Status<SqliteError> bind(int index, std::span<const std::uint8_t> blob);
  Status<SqliteError> bind(int index, std::nullptr_t);
  template <class T>
  Status<SqliteError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds every argument in order from parameter 1.
  template <class... Args>
  Status<SqliteError> bind_all(const Args&... args) {
    int index = 0;
    Status<SqliteError> status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // true when a row is available, false when done.
  Result<bool, SqliteError> step();
  // Steps to completion, for statements that return no rows.
  Status<SqliteError> run();
  void reset();

  int column_count() const;
  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  // The text in SQLite's own buffer, valid until the next step or reset: for
  // readers that copy it into buffers they reuse.
  std::string_view column_view(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<std::int64_t> column_optional_int64(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  SqliteError error_from_db() const;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  static Result<Database, SqliteError> open(const std::string& path,
                                            SqliteOpenOptions options = {});

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fixed SQL (schema, pragmas). Never pass text built from input.
  Status<SqliteError> exec(const char* sql);
  Result<Statement, SqliteError> prepare(std::string_view sql);
  // A statement prepared once per connection and reset on every use. The
  // reference stays valid for the connection's lifetime.
  Result<Statement*, SqliteError> cached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  Result<std::int64_t, SqliteError> user_version();
  Status<SqliteError> set_user_version(std::int64_t version);

  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }

  SqliteError last_error() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  // Looked up by the caller's text as it is, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction, SqliteError> begin(Database& db, bool immediate = true);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status<SqliteError> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// Human text for an error, naming the primary code ("SQLITE_BUSY: ...").
std::string describe(const SqliteError& error);

}  // namespace ostrel::core
