#pragma once
// The reader store's side of the statement plumbing (core::bind_cached,
// core::run_cached): SQLite failures mapped to the store's
// "storage_unavailable".
#include <string>
#include <string_view>
#include <utility>

#include "contexts/reader/records.hpp"
#include "platform/core/scoped_statement.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::reader {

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
