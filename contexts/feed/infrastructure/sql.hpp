#pragma once
// Small helpers over the core SQLite wrapper: every failure becomes the
// SQLite error text, the form the feed core passes up.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/core/scoped_statement.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::feed::sql {

using core::Database;
using core::Statement;

inline constexpr std::string_view kNoRow = "query returned no rows";

inline std::string text_of(const core::SqliteError& e) { return e.message; }

template <class T>
core::Result<T> lift(core::Result<T, core::SqliteError> r) {
  if (!r) return core::fail(text_of(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}
inline core::Status<> lift(core::Status<core::SqliteError> r) {
  if (!r) return core::fail(text_of(r.error()));
  return {};
}

// A cached statement with every argument bound from ?1, reset when the
// holder goes (core::bind_cached).
template <class... Args>
core::Result<core::ScopedStatement> statement(Database& db, std::string_view text,
                                              const Args&... args) {
  return lift(core::bind_cached(db, text, args...));
}

// Runs a statement that returns no rows; the rows changed.
template <class... Args>
core::Result<int> execute(Database& db, std::string_view text, const Args&... args) {
  auto stmt = OSTREL_TRY(statement(db, text, args...));
  if (auto r = stmt->run(); !r) {
    stmt->reset();
    return core::fail(text_of(r.error()));
  }
  stmt->reset();
  return db.changes();
}

// Steps once; false when there is no row.
inline core::Result<bool> step(Statement* stmt) {
  auto r = stmt->step();
  if (!r) {
    stmt->reset();
    return core::fail(text_of(r.error()));
  }
  return *r;
}
inline core::Result<bool> step(const core::ScopedStatement& stmt) { return step(stmt.get()); }

// The first row's column 0 as int64, failing with kNoRow without a row.
template <class... Args>
core::Result<std::int64_t> scalar_int(Database& db, std::string_view text, const Args&... args) {
  auto stmt = OSTREL_TRY(statement(db, text, args...));
  if (!OSTREL_TRY(step(stmt))) return core::fail(std::string(kNoRow));
  auto v = stmt->column_int64(0);
  stmt->reset();
  return v;
}

// The first row's column 0 as optional text (NULL gives nullopt), failing
// with kNoRow without a row.
template <class... Args>
core::Result<std::optional<std::string>> scalar_text(Database& db, std::string_view text,
                                                     const Args&... args) {
  auto stmt = OSTREL_TRY(statement(db, text, args...));
  if (!OSTREL_TRY(step(stmt))) return core::fail(std::string(kNoRow));
  auto v = stmt->column_optional_text(0);
  stmt->reset();
  return v;
}

inline core::Status<> exec(Database& db, const char* text) { return lift(db.exec(text)); }

}  // namespace ostrel::feed::sql
