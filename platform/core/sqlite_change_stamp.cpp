#include "platform/core/sqlite_change_stamp.hpp"

#include <sqlite3.h>

namespace ostrel::core {

Result<ChangeStamp, SqliteError> change_stamp(Database& db) {
  auto* version = OSTREL_TRY(db.cached("PRAGMA data_version"));
  const bool row = OSTREL_TRY(version->step());
  const ChangeStamp stamp{.own = sqlite3_total_changes64(db.handle()),
                          .others = row ? version->column_int64(0) : 0};
  // Resets only after the column is read, since a reset statement has no current row.
  version->reset();
  return stamp;
}

}  // namespace ostrel::core
