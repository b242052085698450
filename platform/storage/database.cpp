#include "platform/storage/database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/core/digest.hpp"
#include "platform/storage/sql_binding.hpp"
#include "platform/storage/text.hpp"

namespace ostrel::storage {

// Owns the handle, so moving a Database moves only a pointer and the handle is closed once. The
// close_v2 form tolerates statements that are still open and finishes closing when the last of
// them is finalised.
struct Database::Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
};

namespace {

constexpr const char* kConfigure =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
    "PRAGMA trusted_schema=OFF;";
// The CHECK limits _ostrel_meta to a single row, and the primary key of _ostrel_operations allows
// one receipt per operation id. The payload column receives the operation identity, not the batch
// itself.
constexpr const char* kEngineTables =
    "CREATE TABLE IF NOT EXISTS _ostrel_meta (id INTEGER PRIMARY KEY CHECK(id=1),version INTEGER "
    "NOT NULL,registration TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS _ostrel_operations (id TEXT PRIMARY KEY,payload TEXT NOT "
    "NULL,result TEXT NOT NULL);";

constexpr std::string_view kReservedPrefix = "_ostrel_";
constexpr std::string_view kPragmaPrefix = "pragma_";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Actions whose second argument is the table they act on (the first names the
// index or trigger): an index on an engine table could break its writes.
bool names_table_second(int action) {
  switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_ALTER_TABLE: return true;
    default: return false;
  }
}

// Two connections configuring a fresh file at once can meet SQLITE_BUSY that
// the busy handler never sees (the switch to WAL takes its locks without
// waiting). Such a step is tried again until the busy timeout has passed.
bool busy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

template <class Step>
int retry_while_busy(Step step) {
  constexpr auto kPause = std::chrono::milliseconds(5);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    int rc = step();
    if (!busy(rc) || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(kPause);
  }
}

int exec_retrying(sqlite3* db, const char* sql) {
  return retry_while_busy([&] { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); });
}

// Reads the single value of a pragma and hands the statement to check.
template <class Check>
bool pragma_is(sqlite3* db, const char* sql, Check check) {
  bool matches = false;
  int rc = retry_while_busy([&] {
    sqlite3_stmt* raw = nullptr;
    int prepared = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    if (prepared != SQLITE_OK) return prepared;
    core::Statement stmt(raw);
    int stepped = sqlite3_step(raw);
    if (stepped != SQLITE_ROW) return stepped == SQLITE_DONE ? SQLITE_ERROR : stepped;
    matches = check(stmt);
    return SQLITE_OK;
  });
  return rc == SQLITE_OK && matches;
}

}  // namespace

// There is no default case, so a compiler can warn when a new error lacks its text. A value
// outside the enum falls through to the last return.
std::string_view error_code(StorageError error) {
  switch (error) {
    case StorageError::protocol_error: return "protocol_error";
    case StorageError::storage_unavailable: return "storage_unavailable";
    case StorageError::resource_limit: return "resource_limit";
    case StorageError::unsupported_schema: return "unsupported_schema";
    case StorageError::protocol_conflict: return "protocol_conflict";
    case StorageError::command_conflict: return "command_conflict";
    case StorageError::revision_conflict: return "revision_conflict";
  }
  return "storage_unavailable";
}

Database::Database(sqlite3* db) : connection_(std::make_unique<Connection>()) {
  connection_->db = db;
}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

// Accepts only an absolute path to a file that is not a symbolic link, creating the file if it
// does not exist. The connection is opened without SQLite's own mutex, so it must not be used from
// two threads at once.
Outcome<Database> Database::open(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty() || path == ":memory:" || path.front() != '/') return code(kStorageUnavailable);

  struct stat st {};
  // lstat looks at the link itself where stat would follow it. The mask 0222 covers the three
  // write bits: mode 0444 is refused, 0644 passes. A missing file is fine, as SQLite will create
  // it.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return code(kStorageUnavailable);
    if ((st.st_mode & 0222) == 0) return code(kStorageUnavailable);
  } else if (errno != ENOENT) {
    return code(kStorageUnavailable);
  }

  fs::path given(path);
  std::string name = given.filename().string();
  if (name.empty() || name == "." || name == "..") return code(kStorageUnavailable);
  std::error_code ec;
  // Links in the directory part are resolved here because SQLITE_OPEN_NOFOLLOW rejects a filename
  // that contains one. The file name is joined back unresolved, so a link put in its place is
  // still refused.
  fs::path parent = fs::canonical(given.parent_path(), ec);
  if (ec || !fs::is_directory(parent, ec)) return code(kStorageUnavailable);
  std::string joined = (parent / name).string();

  sqlite3* raw = nullptr;
  int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(joined.c_str(), &raw, flags, nullptr);
  Database database(raw);  // closes on every failure path below
  if (rc != SQLITE_OK || raw == nullptr) return code(kStorageUnavailable);
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return code(kStorageUnavailable);
  if (exec_retrying(raw, kConfigure) != SQLITE_OK) return code(kStorageUnavailable);
  auto text_is = [](std::string_view want) {
    return [want](core::Statement& s) { return ascii_lower(s.column_text(0)) == want; };
  };
  auto int_is = [](std::int64_t want) {
    return [want](core::Statement& s) { return s.column_int64(0) == want; };
  };
  if (!pragma_is(raw, "PRAGMA journal_mode", text_is("wal")) ||
      !pragma_is(raw, "PRAGMA synchronous", int_is(2)) ||
      !pragma_is(raw, "PRAGMA foreign_keys", int_is(1))) {
    return code(kStorageUnavailable);
  }
  if (exec_retrying(raw, kEngineTables) != SQLITE_OK) return code(kStorageUnavailable);
  return database;
}

// SQLite calls this while compiling a statement, and SQLITE_DENY makes the compilation fail. Names
// are lowered first because SQL names ignore case. For a column read the first argument is the
// table and the second the column, so a host column may start with _ostrel_ although a table may
// not.
int authorize(void*, int action, const char* first_arg, const char* second_arg, const char*,
              const char*) {
  // Non-UTF-8 bytes cannot form a reserved ASCII prefix, so they need no
  // replacement before the comparisons below.
  std::string first = ascii_lower(first_arg ? first_arg : "");
  std::string second = ascii_lower(second_arg ? second_arg : "");
  bool reserved = starts_with(first, kReservedPrefix) || starts_with(first, kPragmaPrefix) ||
                  starts_with(second, kPragmaPrefix) ||
                  (names_table_second(action) && starts_with(second, kReservedPrefix));
  if (reserved) return SQLITE_DENY;
  // For a function call the name is in the second argument.
  if (action == SQLITE_FUNCTION) {
    if (second == "edit" || second == "readfile" || second == "writefile" ||
        second == "load_extension" || second == "fts3_tokenizer") {
      return SQLITE_DENY;
    }
    return SQLITE_OK;
  }
  switch (action) {
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_PRAGMA:
    case SQLITE_TRANSACTION:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
    case SQLITE_SAVEPOINT: return SQLITE_DENY;
    default: return SQLITE_OK;
  }
}

// Affects statements compiled from now on, so it must be on when host SQL is prepared and off
// again before the engine touches its own tables or ends a transaction.
void Database::restricted(bool on) {
  sqlite3_set_authorizer(connection_->db, on ? &authorize : nullptr, nullptr);
}

// While stop returns true, running statements are aborted with SQLITE_INTERRUPT; an empty function
// removes the check.
void Database::interrupt_when(std::function<bool()> stop) {
  // Asked every this many virtual machine steps: cheap, and prompt enough.
  constexpr int kProgressSteps = 1000;
  if (!stop) {
    // SQLite holds a bare pointer to the function, so the handler is removed before the function
    // is freed.
    sqlite3_progress_handler(connection_->db, 0, nullptr, nullptr);
    interrupt_.reset();
    return;
  }
  // Kept on the heap so that the address given to SQLite stays valid when the Database is moved.
  interrupt_ = std::make_unique<std::function<bool()>>(std::move(stop));
  sqlite3_progress_handler(
      connection_->db, kProgressSteps,
      [](void* check) -> int { return (*static_cast<std::function<bool()>*>(check))() ? 1 : 0; },
      interrupt_.get());
}

void Database::set_delta_query_validator(DeltaQueryValidator validator) {
  delta_query_validator_ = std::move(validator);
}

Done Database::exec_own_retrying(const char* sql) {
  if (exec_retrying(connection_->db, sql) != SQLITE_OK) return code(kStorageUnavailable);
  return {};
}

// Makes a single attempt beyond SQLite's own busy timeout, unlike exec_own_retrying.
Done Database::exec_own(const char* sql) {
  if (sqlite3_exec(connection_->db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return code(kStorageUnavailable);
  }
  return {};
}

Outcome<core::Statement> Database::prepare_own(std::string_view sql) {
  auto prepared = prepare_first(connection_->db, sql, nullptr);
  if (!prepared) return code(kStorageUnavailable);
  return std::move(*prepared);
}

sqlite3* Database::raw() const { return connection_->db; }

std::int64_t Database::changes() const { return sqlite3_changes64(connection_->db); }

void Database::rollback() {
  // A failing ROLLBACK is ignored: the first error is the one reported.
  sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Gives one SQL value per parameter, in order, so indexes into params also fit the result.
// Booleans, arrays and objects are refused.
Outcome<std::vector<SqlValue>> values(const Json& params) {
  if (!params.is_array()) return code(kProtocolError);
  std::vector<SqlValue> out;
  out.reserve(params.size());
  for (const Json& v : params) {
    switch (v.type()) {
      case Json::value_t::null: out.emplace_back(nullptr); break;
      case Json::value_t::string: out.emplace_back(v.get<std::string>()); break;
      case Json::value_t::number_integer: out.emplace_back(v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
          out.emplace_back(static_cast<std::int64_t>(u));
        } else {
          // SQLite integers are signed 64-bit, so a larger value is kept as a double and may be
          // rounded: 18446744073709551615 becomes 18446744073709551616.
          out.emplace_back(static_cast<double>(u));
        }
        break;
      }
      case Json::value_t::number_float: out.emplace_back(v.get<double>()); break;
      default: return code(kProtocolError);
    }
  }
  return out;
}

// Accepts either integer form of Json when it is not negative. -1 gives nothing, and so does 3.0,
// which is stored as a float.
std::optional<std::uint64_t> unsigned_value(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

Outcome<std::string> canonical(const Json& value) {
  auto text = core::canonical_json(value);
  if (!text) return code(kProtocolError);
  return std::move(*text);
}

Outcome<std::string> operation_identity(const Json& payload) {
  // The canonical text is built once and hashed; batches arrive within the
  // protocol's payload limit, so holding it briefly is bounded.
  auto text = canonical(payload);
  if (!text) return code(kProtocolError);
  core::Sha256 sha;
  sha.update(*text);
  return sha.finish_content_hash();
}

// A receipt may hold the identity itself or a text whose content hash is that identity; both count
// as the same operation.
bool receipt_matches(std::string_view stored_payload, std::string_view identity) {
  if (stored_payload == identity) return true;
  return core::content_hash(stored_payload) == identity;
}

// Measures the text as a quoted JSON string without building it. A letter followed by a line feed
// costs 2 + 1 + 2 = 5, a control byte such as 0x01 costs 6, and bytes of a multi-byte character
// count as one each. Counting stops as soon as the budget is passed.
Done json_string_budget(std::string_view text) {
  std::uint64_t count = 2;  // the quotes
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      count += 2;
    } else if (c < 0x20) {
      count += 6;
    } else {
      count += 1;
    }
    if (count > kJsonStringBudget) return code(kResourceLimit);
  }
  if (count > kJsonStringBudget) return code(kResourceLimit);
  return {};
}

}  // namespace ostrel::storage
