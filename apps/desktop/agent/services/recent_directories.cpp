/*
 * Holds the recent folders in memory and mirrors them to a JSON file. The file is read once in
 * open; afterwards record and forget change the list under mutex_ and then call persist. That
 * takes persist_mutex_ first and mutex_ second, holding the latter only while the text is built,
 * so readers do not wait for the disk. Lookups for a re-grant resolve the asked path first,
 * because entries are compared by canonical path.
 */
#include "apps/desktop/agent/services/recent_directories.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/core/clock.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::agent {
namespace {

std::uint64_t now_ms() { return core::unix_millis_unsigned(); }

// "/home/docs/" gives "docs". For "/" nothing follows the slash, so the path itself serves as the
// name.
std::string last_component(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return name.empty() ? path : name;
}

// Exactly the three keys once each (the mode optional), right types; unknown
// keys are ignored. Nothing when the file is not such an array.
std::optional<std::vector<RecentDirectory>> decode(const std::string& text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<RecentDirectory> out;
  for (const auto& item : *parsed) {
    // One malformed entry rejects the whole array, not just itself.
    if (!item.is_object()) return std::nullopt;
    auto path = item.find("path");
    auto name = item.find("name");
    auto used = item.find("lastUsedAt");
    if (path == item.end() || !path->is_string() || name == item.end() || !name->is_string() ||
        used == item.end() || !used->is_number_unsigned())
      return std::nullopt;
    // Starts at "read" and is raised only by an exact "readWrite", so an unknown mode never grants
    // more.
    RecentDirectory entry{path->get<std::string>(), name->get<std::string>(),
                          used->get<std::uint64_t>(), "read"};
    // An entry from before modes were kept is offered for reading only.
    if (auto mode = item.find("mode");
        mode != item.end() && mode->is_string() && *mode == "readWrite")
      entry.mode = "readWrite";
    out.push_back(std::move(entry));
  }
  return out;
}

std::string ordered_text(const std::vector<RecentDirectory>& list) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& entry : list) {
    core::OrderedJson item;
    item["path"] = entry.path;
    item["name"] = entry.name;
    item["lastUsedAt"] = entry.last_used_at;
    item["mode"] = entry.mode;
    out.push_back(std::move(item));
  }
  return out.dump();
}

// A single write may take only part of the text, so the loop goes on from what is done and retries
// when a signal interrupts it.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// An unknown mode on either side gives false.
bool mode_within(std::string_view wanted, std::string_view granted) {
  if (wanted == "read") return granted == "read" || granted == "readWrite";
  return wanted == "readWrite" && granted == "readWrite";
}

std::optional<std::string> canonical_directory(const std::string& path) {
  // With a null buffer realpath allocates the result, which is copied and freed before any further
  // return. It also resolves symbolic links and "..", so one folder has one spelling.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

core::Result<std::shared_ptr<RecentDirectories>> RecentDirectories::open(
    const std::filesystem::path& app_data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(app_data_dir, ec);
  if (ec) return core::fail(std::string("storage_unavailable"));
  auto directories = std::shared_ptr<RecentDirectories>(
      new RecentDirectories(app_data_dir / std::string(kRecentDirectoriesFile)));
  std::ifstream in(directories->file_, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto list = decode(text.str())) {
      // The list is ordered most recent first, so cutting the tail drops the oldest entries.
      if (list->size() > kRecentDirectoryLimit) list->resize(kRecentDirectoryLimit);
      directories->list_ = std::move(*list);
    }
  }
  return directories;
}

core::Json RecentDirectories::list() {
  std::lock_guard lock(mutex_);
  return core::Json::parse(ordered_text(list_));
}

std::vector<RecentDirectory> RecentDirectories::entries() {
  std::lock_guard lock(mutex_);
  return list_;
}

void RecentDirectories::record(const std::string& path, const std::string& mode) {
  {
    std::lock_guard lock(mutex_);
    // Removing the old entry first keeps paths unique and moves the folder to the front: recording
    // B in A, B, C gives B, A, C.
    std::erase_if(list_, [&](const RecentDirectory& entry) { return entry.path == path; });
    list_.insert(list_.begin(), RecentDirectory{path, last_component(path), now_ms(), mode});
    if (list_.size() > kRecentDirectoryLimit) list_.resize(kRecentDirectoryLimit);
  }
  // Must run after the lock above is released: persist locks mutex_ again, and a std::mutex cannot
  // be taken twice by one thread.
  persist();
}

void RecentDirectories::forget(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(list_, [&](const RecentDirectory& entry) { return entry.path == path; });
  }
  persist();
}

std::optional<RecentDirectory> RecentDirectories::approved(const std::string& path) {
  // Resolved before locking, so the file system lookup does not hold up other users of the list. A
  // folder that is gone counts as not approved.
  auto canonical = canonical_directory(path);
  if (!canonical) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& entry : list_)
    if (entry.path == *canonical) return entry;
  return std::nullopt;
}

void RecentDirectories::persist() {
  // One writer at a time, each writing the list as it is now, so the last
  // rename always leaves the current list. Failures leave the previous file;
  // the list in memory stays authoritative.
  std::lock_guard writer(persist_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = ordered_text(list_);
  }
  auto suffix = core::random_hex(8);
  if (!suffix) return;
  // The temporary file sits in the same directory because rename replaces a file atomically only
  // within one file system.
  const std::filesystem::path temp =
      file_.parent_path() / ("." + file_.filename().string() + "." + *suffix + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Synced before the rename, so that a crash cannot leave the final name on half-written content.
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), file_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  // Syncing the directory makes the rename itself durable. A failure here is ignored, since the
  // new file is already in place.
  const int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

}  // namespace ostrel::desktop::agent
