#pragma once
// Preparing agent-host SQL and binding converted JSON parameters.
#include <string_view>
#include <vector>

#include "platform/core/sqlite.hpp"
#include "platform/storage/database.hpp"

struct sqlite3;

namespace ostrel::storage {

// Prepares the first statement of sql; rest receives what follows it.
// Fails on a SQLite error (a denied action included) or when sql holds no
// statement at all.
core::Result<core::Statement, int> prepare_first(sqlite3* db, std::string_view sql,
                                                 std::string_view* rest);

// Binds by position from parameter 1; a count that differs from the
// statement's parameter count is a failure.
bool bind_values(core::Statement& stmt, const std::vector<SqlValue>& params);

}  // namespace ostrel::storage
