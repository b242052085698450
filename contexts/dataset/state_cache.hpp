#pragma once
// The committed state of the last dataset a command changed, kept in memory
// with the connection that wrote it, so the next command on that dataset
// skips reading and parsing the whole state text.
//
// The kept state is used only when the file proves unchanged inside the
// next command's write transaction: the path still names the same file
// (device, inode, size and modification time as after our commit) and
// SQLite's data_version on the kept connection is what it was when we
// committed, so no other connection or process has committed since. Any
// doubt, and every failed command, drops it and the state is read afresh.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/dataset/record_lines.hpp"
#include "contexts/dataset/state.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::dataset {

// What a path names on disk, compared field by field.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  bool same_file(const FileStamp& other) const {
    return device == other.device && inode == other.inode;
  }
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp file_stamp(const struct stat& st);

// PRAGMA data_version of a connection: it changes when another connection
// commits to the file.
std::optional<std::int64_t> data_version(core::Database& db);

// What the path names now; nothing unless it is a regular file.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// A committed state and what the file looked like right after the commit.
struct KeptState {
  FileStamp stamp;
  std::int64_t data_version = 0;
  // Shared with the snapshots handed out; changed in place only while the
  // cache is its one owner.
  std::shared_ptr<State> state;
  // The text of each record as last written (state_codec.hpp RecordTexts).
  std::vector<std::string> record_texts;
  // The snapshot lines of the same state, shared with its snapshots.
  std::shared_ptr<RecordLines> record_lines;

  // Whether the file at `path` is still as this state left it, given the
  // data_version `seen` inside the caller's transaction.
  bool unchanged(std::optional<std::int64_t> seen, const std::filesystem::path& path) const {
    return seen && *seen == data_version && stamp_of(path) == stamp;
  }
};

struct CachedState {
  std::string id;
  core::Database db;  // the connection that committed `kept`
  KeptState kept;
};

class StateCache {
 public:
  // Serialises the commands of one store.
  std::mutex mutex;

  // The kept entry for `id` when it is for the file `stamp` names, else
  // nothing; either way the cache is left empty.
  std::optional<CachedState> take(std::string_view id, const FileStamp& stamp);
  void keep(CachedState entry) { entry_ = std::move(entry); }
  void clear() { entry_.reset(); }

 private:
  std::optional<CachedState> entry_;
};

class DatasetStore;

struct Opened {
  std::filesystem::path path;
  core::Database db;
  std::optional<KeptState> kept;  // to be checked with unchanged()
};

// DatasetStore::open(id), reusing the kept connection while the path names
// its file. The same checks run either way, in the same order.
Result<Opened> open_with_cache(const DatasetStore& store, StateCache& cache, std::string_view id);

}  // namespace ostrel::dataset
