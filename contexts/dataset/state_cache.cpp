/*
 * Finds the file behind a dataset id and opens it, reusing the cached connection where it can.
 * open_with_cache checks the catalog, stamps the path, then takes the cache entry or has the store
 * open the file. A kept state is handed on without checking its size, times or data_version; the
 * caller does that through KeptState::unchanged.
 */
#include "contexts/dataset/state_cache.hpp"

#include <sqlite3.h>

#include "contexts/dataset/file_port.hpp"
#include "contexts/dataset/library.hpp"

namespace ostrel::dataset {

FileStamp file_stamp(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link gives no stamp, even one to a regular file.
  if (file_port().lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_stamp(st);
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
  // A moved-from optional still holds a value; only the reset empties the cache.
  entry_.reset();
  if (out && (out->id != id || !out->kept.stamp.same_file(stamp))) out.reset();
  return out;
}

Result<Opened> open_with_cache(const DatasetStore& store, StateCache& cache, std::string_view id) {
  auto entries = OSTREL_TRY(store.catalog());
  bool registered = false;
  for (const LibraryRef& e : entries) registered = registered || e.id == id;
  if (!registered) return core::fail(DatasetErrorCode::NotRegistered);
  std::filesystem::path path = OSTREL_TRY(store.file_path(id));
  if (auto stamp = stamp_of(path)) {
    if (auto cached = cache.take(id, *stamp)) {
      // On failure the cached connection is dropped, as the entry has already left the cache.
      OSTREL_TRY_VOID(check_metadata(cached->db, id));
      return Opened{std::move(path), std::move(cached->db), std::move(cached->kept)};
    }
  }
  return Opened{std::move(path), OSTREL_TRY(store.open_file(id)), std::nullopt};
}

}  // namespace ostrel::dataset
