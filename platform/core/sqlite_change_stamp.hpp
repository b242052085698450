#pragma once
// What a cache of query results must notice before it answers again: the
// rows its own connection inserted, updated or deleted, and the commits of
// other connections to the same file. Equal stamps taken outside a
// transaction mean that no row has changed in between; a rolled-back change
// still moves the stamp, which only costs the cache one reading.
#include <cstdint>

#include "platform/core/sqlite.hpp"

namespace ostrel::core {

struct ChangeStamp {
  std::int64_t own = -1;
  std::int64_t others = -1;
  friend bool operator==(const ChangeStamp&, const ChangeStamp&) = default;
};

Result<ChangeStamp, SqliteError> change_stamp(Database& db);

}  // namespace ostrel::core
