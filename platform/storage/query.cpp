// Database::query and query_with_budget: registered reads, bounded by bytes.
#include <sqlite3.h>

#include <cmath>

#include "platform/storage/database.hpp"
#include "platform/storage/sql_binding.hpp"
#include "platform/storage/text.hpp"

namespace ostrel::storage {

namespace {

// Integers are limited to plus or minus kMaxSafeInteger: 9007199254740991 passes, while
// 9007199254740992 is refused with protocol_error, since a reader that holds numbers as doubles
// could not tell it from its neighbour.
Outcome<Json> column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL: return Json(nullptr);
    case SQLITE_INTEGER: {
      sqlite3_int64 v = sqlite3_column_int64(stmt, col);
      auto limit = static_cast<sqlite3_int64>(kMaxSafeInteger);
      if (v > limit || v < -limit) return code(kProtocolError);
      return Json(static_cast<std::int64_t>(v));
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, col);
      // JSON has no form for infinity, so it becomes null and does not fail the query.
      if (!std::isfinite(d)) return Json(nullptr);
      return Json(d);
    }
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      std::string_view text(data ? data : "",
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
      // Invalid UTF-8 is caught when the row is measured as canonical JSON.
      return Json(std::string(text));
    }
    default: return code(kProtocolError);  // BLOB
  }
}

// Steps one registered statement to its end and builds the whole answer in memory. A parameter
// that values() cannot convert is a protocol_error, while a wrong number of parameters is only
// noticed by bind_values and comes back as storage_unavailable.
Outcome<Json> run_query(sqlite3* db, const Registered& statement, const Json& params,
                        std::uint64_t budget) {
  auto stmt = prepare_first(db, statement.sql, nullptr);
  if (!stmt) return code(kStorageUnavailable);
  int columns = sqlite3_column_count(stmt->handle());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(stmt->handle(), c);
    names.emplace_back(name ? name : "");
  }
  auto bound = values(params);
  if (!bound) return code(kProtocolError);
  if (!bind_values(*stmt, *bound)) return code(kStorageUnavailable);

  Json rows = Json::array();
  std::uint64_t total = 0;
  while (true) {
    auto more = stmt->step();
    if (!more) return code(kStorageUnavailable);
    if (!*more) break;
    Json row = Json::object();
    for (int c = 0; c < columns; ++c) {
      auto value = column_value(stmt->handle(), c);
      if (!value) return code(value.error());
      row[names[static_cast<std::size_t>(c)]] = std::move(*value);  // a later twin wins
    }
    auto text = canonical(row);
    if (!text) return code(kProtocolError);
    // Each row costs its canonical text plus one byte: {"a":1} is 7 bytes and counts as 8, so two
    // such rows need a budget of 16. A total equal to the budget passes; one byte more fails the
    // whole query, and no partial rows are returned.
    total += text->size() + 1;
    if (total > budget) return code(kResourceLimit);
    rows.push_back(std::move(row));
  }
  return Json{{"rows", std::move(rows)}};
}

}  // namespace

Outcome<Json> Database::query(const Json& payload) {
  return query_with_budget(payload, kQueryBudget);
}

Outcome<Json> Database::query_with_budget(const Json& payload, std::uint64_t budget) {
  if (budget > kMaxQueryBudget) return code(kResourceLimit);
  if (!bootstrapped_) return code(kProtocolError);
  if (!payload.is_object() || payload.size() != 2 || !payload.contains("statementId") ||
      !payload.contains("params") || !payload["statementId"].is_string() ||
      !payload["params"].is_array()) {
    return code(kProtocolError);
  }
  auto found = registry_.find(payload["statementId"].get<std::string>());
  if (found == registry_.end() || found->second.kind != "query") return code(kProtocolError);
  // The authorizer has to be on before run_query prepares the statement. Keeping the result in a
  // local lets it be switched off again before returning, for failure codes too, so that the
  // engine's own statements do not run under it.
  restricted(true);
  auto result = run_query(raw(), found->second, payload["params"], budget);
  restricted(false);
  return result;
}

}  // namespace ostrel::storage
