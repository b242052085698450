#include "contexts/dataset/state_cache.hpp"

#include <sqlite3.h>

namespace ostrel::dataset {

FileStamp file_stamp(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<std::int64_t> data_version(core::Database& db) {
  auto stmt = db.prepare("PRAGMA data_version");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || sqlite3_column_type(stmt->handle(), 0) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  return stmt->column_int64(0);
}

std::optional<CachedState> StateCache::take(std::string_view id, const FileStamp& stamp) {
  std::optional<CachedState> out = std::move(entry_);
  entry_.reset();
  if (out && (out->id != id || !out->kept.stamp.same_file(stamp))) out.reset();
  return out;
}

}  // namespace ostrel::dataset
