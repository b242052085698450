#pragma once
// RecentDirectories: the folders granted to agent conversations lately,
// offered again without a dialog. Most recent first, at most 20, no two with
// the same path. Each entry keeps the access it was granted with, so a
// re-grant from the list never widens it, and its path is the desktop's own
// canonical path of the folder the user picked.
//
// "recent-agent-directories.json" is a compact JSON array of {path, name,
// lastUsedAt, mode}; a file that is missing or unreadable is an empty list.
// Every change is persisted through one serialised writer: the current list
// goes to a uniquely named temporary file beside it, which is synced and
// renamed over the file, and the directory is synced.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::agent {

inline constexpr std::size_t kRecentDirectoryLimit = 20;
inline constexpr std::string_view kRecentDirectoriesFile = "recent-agent-directories.json";

struct RecentDirectory {
  std::string path;
  std::string name;
  std::uint64_t last_used_at = 0;
  std::string mode;  // "read" or "readWrite"
};

// "read" allows less than "readWrite".
bool mode_within(std::string_view wanted, std::string_view granted);

class RecentDirectories {
 public:
  // Creates the directory with its parents, then loads the file.
  static core::Result<std::shared_ptr<RecentDirectories>> open(
      const std::filesystem::path& app_data_dir);

  core::Json list();
  void record(const std::string& path, const std::string& mode);
  void forget(const std::string& path);
  // The remembered entry for the folder's canonical path, when there is one.
  std::optional<RecentDirectory> approved(const std::string& path);
  std::vector<RecentDirectory> entries();

 private:
  explicit RecentDirectories(std::filesystem::path file) : file_(std::move(file)) {}
  void persist();

  std::filesystem::path file_;
  std::mutex mutex_;
  std::vector<RecentDirectory> list_;
  std::mutex persist_mutex_;
};

// The canonical absolute form of an existing path, when it is UTF-8 text.
std::optional<std::string> canonical_directory(const std::string& path);

}  // namespace ostrel::desktop::agent
