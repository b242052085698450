#pragma once
// Statement plumbing shared by the store's modules: cached statements that
// are reset when the caller is done with them, and SQLite failures mapped
// to the store's "storage_unavailable".
#include <string>
#include <string_view>
#include <utility>

#include "contexts/reader/records.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::reader {

// A cached statement, reset (and its bindings cleared) when the holder goes,
// so no read stays open across the next statement or a commit.
class Query {
 public:
  explicit Query(core::Statement* stmt) : stmt_(stmt) {}
  Query(Query&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Query& operator=(Query&&) = delete;
  ~Query() {
    if (stmt_) stmt_->reset();
  }
  core::Statement* operator->() const { return stmt_; }
  core::Statement& operator*() const { return *stmt_; }

 private:
  core::Statement* stmt_;
};

template <class... Args>
core::Result<Query, core::SqliteError> prepare_query(core::Database& db, std::string_view sql,
                                                     const Args&... args) {
  auto stmt = db.cached(sql);
  if (!stmt) return core::fail(std::move(stmt).error());
  Query query(*stmt);
  auto bound = query->bind_all(args...);
  if (!bound) return core::fail(std::move(bound).error());
  return query;
}

// Runs a statement that returns no rows.
template <class... Args>
core::Status<core::SqliteError> execute(core::Database& db, std::string_view sql,
                                        const Args&... args) {
  auto query = prepare_query(db, sql, args...);
  if (!query) return core::fail(std::move(query).error());
  return (*query)->run();
}

template <class T>
ReaderResult<T> storage(core::Result<T, core::SqliteError> result) {
  if (!result) return core::fail(ReaderError(kStorageUnavailable));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

inline bool is_unique_violation(const core::SqliteError& error) {
  return error.message.find("UNIQUE") != std::string::npos;
}

// Plain BEGIN (deferred) or BEGIN IMMEDIATE, as "storage_unavailable".
inline ReaderResult<core::Transaction> begin(core::Database& db, bool immediate = false) {
  return storage(core::Transaction::begin(db, immediate));
}

}  // namespace ostrel::reader
