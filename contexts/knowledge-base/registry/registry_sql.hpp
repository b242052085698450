#pragma once
// Statement helpers shared by the vault registry's modules: every statement
// is cached on the connection and every failure is converted with its phrase.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "contexts/knowledge-base/registry/registry.hpp"
#include "platform/core/scoped_statement.hpp"

namespace ostrel::kb::registry::detail {

inline bool is_live_directory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// A cached statement with its parameters bound, ready to step, reset when
// the holder goes (core::bind_cached).
template <class... Args>
StoreResult<core::ScopedStatement> statement(core::Database& db, std::string_view sql,
                                             std::string_view phrase, const Args&... args) {
  auto stmt = core::bind_cached(db, sql, args...);
  if (!stmt) return core::fail(registry_failure(phrase, stmt.error()));
  return std::move(*stmt);
}

// Runs a statement that returns no rows.
template <class... Args>
StoreStatus run(core::Database& db, std::string_view sql, std::string_view phrase,
                const Args&... args) {
  core::ScopedStatement s = OSTREL_TRY(statement(db, sql, phrase, args...));
  auto done = s->run();
  s->reset();
  if (!done) return core::fail(registry_failure(phrase, done.error()));
  return {};
}

// Every row of a query, each read with `read`.
template <class Read, class... Args>
auto query_all(core::Database& db, std::string_view sql, std::string_view phrase, Read read,
               const Args&... args)
    -> StoreResult<std::vector<decltype(read(std::declval<core::Statement&>()))>> {
  core::ScopedStatement s = OSTREL_TRY(statement(db, sql, phrase, args...));
  std::vector<decltype(read(std::declval<core::Statement&>()))> rows;
  while (true) {
    auto row = s->step();
    if (!row) {
      s->reset();
      return core::fail(registry_failure(phrase, row.error()));
    }
    if (!*row) break;
    rows.push_back(read(*s));
  }
  s->reset();
  return rows;
}

// The first row of a query read with `read`; nullopt when there is none.
template <class Read, class... Args>
auto query_one(core::Database& db, std::string_view sql, std::string_view phrase, Read read,
               const Args&... args)
    -> StoreResult<std::optional<decltype(read(std::declval<core::Statement&>()))>> {
  core::ScopedStatement s = OSTREL_TRY(statement(db, sql, phrase, args...));
  auto row = s->step();
  if (!row) {
    s->reset();
    return core::fail(registry_failure(phrase, row.error()));
  }
  std::optional<decltype(read(std::declval<core::Statement&>()))> value;
  if (*row) value = read(*s);
  s->reset();
  return value;
}

inline std::string text_column(core::Statement& s) { return s.column_text(0); }

// The database library's failure for a query that returned no row where one
// was required.
inline core::SqliteError no_row_error() {
  return core::SqliteError{0, 0, "query returned no rows"};
}

inline StoreResult<std::optional<std::string>> meta_value(core::Database& db, std::string_view key,
                                                          std::string_view phrase) {
  return query_one(db, "SELECT value FROM registry_meta WHERE key=?1", phrase, text_column, key);
}

}  // namespace ostrel::kb::registry::detail
