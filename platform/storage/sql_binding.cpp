/*
 * Turns SQL text and converted parameters into a statement ready to step. SQL text is consumed one
 * statement at a time, and parameters are bound strictly by position.
 */
#include "platform/storage/sql_binding.hpp"

#include <sqlite3.h>

namespace ostrel::storage {

core::Result<core::Statement, int> prepare_first(sqlite3* db, std::string_view sql,
                                                 std::string_view* rest) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) {
    if (raw) sqlite3_finalize(raw);
    return std::unexpected(rc);
  }
  if (rest) {
    // For "SELECT 1; SELECT 2" the first statement uses 9 bytes, leaving " SELECT 2" for the next
    // call.
    std::size_t used = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
    *rest = sql.substr(used);
  }
  // Blank or comment-only text prepares without error but gives no statement.
  if (raw == nullptr) return std::unexpected(SQLITE_EMPTY);
  return core::Statement(raw);
}

bool bind_values(core::Statement& stmt, const std::vector<SqlValue>& params) {
  // SQLite would treat an unbound parameter as NULL without complaint, so the counts are compared
  // first.
  if (sqlite3_bind_parameter_count(stmt.handle()) != static_cast<int>(params.size())) return false;
  int index = 0;
  for (const SqlValue& v : params) {
    ++index;
    core::Status<core::SqliteError> status;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      status = stmt.bind(index, nullptr);
    } else if (auto* i = std::get_if<std::int64_t>(&v)) {
      status = stmt.bind(index, *i);
    } else if (auto* d = std::get_if<double>(&v)) {
      status = stmt.bind(index, *d);
    } else {
      status = stmt.bind(index, std::string_view(std::get<std::string>(v)));
    }
    if (!status) return false;
  }
  return true;
}

}  // namespace ostrel::storage
