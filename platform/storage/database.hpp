#pragma once
// The native host's SQLite storage engine. The agent host owns the schema: it
// registers DDL and a closed set of named statements once per process, then
// runs only those, by id, with JSON parameters. Every piece of SQL it sends is
// prepared and run under an authorizer that keeps it away from the engine's
// own tables, pragmas, attachments, triggers and transaction control.
//
// A Database is used by one thread at a time (the connection runs without
// SQLite's mutex). Failures are single static snake_case codes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sqlite.hpp"

struct sqlite3;

namespace ostrel::storage {

using core::Json;

// Error codes. The engine reports exactly one of these, never SQLite's text.
enum class StorageError {
  protocol_error,
  storage_unavailable,
  resource_limit,
  unsupported_schema,
  protocol_conflict,
  command_conflict,
  revision_conflict,
};

// The code's text: "protocol_error", "storage_unavailable", ...
std::string_view error_code(StorageError error);

inline constexpr StorageError kProtocolError = StorageError::protocol_error;
inline constexpr StorageError kStorageUnavailable = StorageError::storage_unavailable;
inline constexpr StorageError kResourceLimit = StorageError::resource_limit;
inline constexpr StorageError kUnsupportedSchema = StorageError::unsupported_schema;
inline constexpr StorageError kProtocolConflict = StorageError::protocol_conflict;
inline constexpr StorageError kCommandConflict = StorageError::command_conflict;
inline constexpr StorageError kRevisionConflict = StorageError::revision_conflict;

template <class T>
using Outcome = core::Result<T, StorageError>;
using Done = core::Status<StorageError>;

inline std::unexpected<StorageError> code(StorageError c) {
  return std::unexpected<StorageError>(c);
}

inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::uint64_t kQueryBudget = 16777216;                // 16 MiB
inline constexpr std::uint64_t kMaxQueryBudget = 67108864;             // 64 MiB
inline constexpr std::size_t kMaxBatchStatements = 256;
inline constexpr std::size_t kMaxJsonDeltas = 256;
inline constexpr std::size_t kMaxDeltaFields = 32;
inline constexpr std::size_t kMaxDeltaFieldName = 64;
inline constexpr std::size_t kMaxBaseColumn = 256;
inline constexpr std::size_t kMaxDeltaText = 67108864;
inline constexpr std::size_t kJsonStringBudget = 67104768;  // 64 MiB less 4096
inline constexpr int kBusyTimeoutMs = 5000;

struct Registered {
  std::string id;
  std::string sql;
  std::string kind;  // "execute" or "query"
};

struct JsonParameterDelta {
  std::uint64_t statement_index = 0;
  std::uint64_t parameter_index = 0;
  std::string base_statement_id;
  std::string base_column;
  std::map<std::string, std::string> fields;  // byte order of the names
};

// One SQL value to bind.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Checks a base query result before a batch with JSON deltas commits.
using DeltaQueryValidator = std::function<Done(const Json&)>;

struct BatchPayload;

class Database {
 public:
  static Outcome<Database> open(const std::string& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  Outcome<Json> bootstrap(const Json& payload);
  Outcome<Json> batch(const Json& payload);
  Outcome<std::string> apply_json_delta(const JsonParameterDelta& delta);
  Outcome<Json> operation_status(std::string_view operation_id);
  Outcome<Json> query(const Json& payload);
  Outcome<Json> query_with_budget(const Json& payload, std::uint64_t budget);

  // Running statements stop with "storage_unavailable" once stop() answers
  // true (a statement without an end would otherwise hold the connection for
  // good). stop() runs on the connection's thread, often: keep it cheap. An
  // empty function removes the check.
  void interrupt_when(std::function<bool()> stop);

  // Installs (on) or removes (off) the authorizer.
  void restricted(bool on);
  void set_delta_query_validator(DeltaQueryValidator validator);
  bool bootstrapped() const { return bootstrapped_; }

  // The engine's own fixed statements (never agent-host SQL): the request
  // journal and the engine itself run unrestricted through these.
  Done exec_own(const char* sql);
  // The same, tried again while SQLite answers busy, up to the busy timeout.
  Done exec_own_retrying(const char* sql);
  Outcome<core::Statement> prepare_own(std::string_view sql);
  std::int64_t changes() const;

 private:
  explicit Database(sqlite3* db);
  using Hook = std::function<void()>;
  Outcome<Json> batch_with_hooks(const BatchPayload& batch, const std::string& identity,
                                 const Hook& before, const Hook& after);
  void rollback();
  sqlite3* raw() const;

  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::map<std::string, Registered> registry_;
  DeltaQueryValidator delta_query_validator_;
  std::unique_ptr<std::function<bool()>> interrupt_;
  bool bootstrapped_ = false;
};

// SQLite authorizer callback: SQLITE_OK (0) or SQLITE_DENY (1).
int authorize(void* context, int action, const char* first, const char* second,
              const char* database, const char* trigger);

// JSON parameters to SQL values, or "protocol_error".
Outcome<std::vector<SqlValue>> values(const Json& params);

// "sha256:" + SHA-256 of the canonical JSON of the batch payload.
Outcome<std::string> operation_identity(const Json& payload);
bool receipt_matches(std::string_view stored_payload, std::string_view identity);
// The quoted, escaped form of text fits within kJsonStringBudget bytes.
Done json_string_budget(std::string_view text);

// A non-negative integer value (either JSON integer type), or nothing.
std::optional<std::uint64_t> unsigned_value(const Json& value);

// The engine's canonical JSON text; "protocol_error" when it cannot be written.
Outcome<std::string> canonical(const Json& value);

}  // namespace ostrel::storage
