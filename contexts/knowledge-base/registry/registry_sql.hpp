#pragma once
// Statement helpers shared by the vault registry's modules: every statement
// is cached on the connection and every failure is converted with its phrase.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "contexts/knowledge-base/registry/registry.hpp"

namespace ostrel::kb::registry::detail {

inline bool is_live_directory(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

template <class... Args>
StoreStatus run(core::Database& db, std::string_view sql, std::string_view phrase, const Args&... args) {
  auto stmt = db.cached(sql);
  if (!stmt) return core::fail(registry_failure(phrase, stmt.error()));
  core::Statement& s = **stmt;
  if (auto b = s.bind_all(args...); !b) {
    s.reset();
    return core::fail(registry_failure(phrase, b.error()));
  }
  auto done = s.run();
  s.reset();
  if (!done) return core::fail(registry_failure(phrase, done.error()));
  return {};
}

// Runs one row of a query and reads it with `read`; nullopt when no row.
template <class Read, class... Args>
auto query_one(core::Database& db, std::string_view sql, std::string_view phrase, Read read, const Args&... args)
    -> StoreResult<std::optional<decltype(read(std::declval<core::Statement&>()))>> {
  using Value = decltype(read(std::declval<core::Statement&>()));
  auto stmt = db.cached(sql);
  if (!stmt) return core::fail(registry_failure(phrase, stmt.error()));
  core::Statement& s = **stmt;
  if (auto b = s.bind_all(args...); !b) {
    s.reset();
    return core::fail(registry_failure(phrase, b.error()));
  }
  auto row = s.step();
  if (!row) {
    s.reset();
    return core::fail(registry_failure(phrase, row.error()));
  }
  std::optional<Value> value;
  if (*row) value = read(s);
  s.reset();
  return value;
}

inline std::string text_column(core::Statement& s) { return s.column_text(0); }

inline StoreResult<std::optional<std::string>> meta_value(core::Database& db, std::string_view key,
                                                          std::string_view phrase) {
  return query_one(db, "SELECT value FROM registry_meta WHERE key=?1", phrase, text_column, key);
}

}  // namespace ostrel::kb::registry::detail
