/*
 * Creates a file under its final name in one step and clears what interrupted attempts left in the
 * directory. publish_new sweeps, writes and flushes a temporary, links it to the final name,
 * unlinks the temporary and flushes the directory; that order keeps a partial file from being
 * seen. The sweep relies on the process id that temporary_name puts into a name and writer_of
 * reads back.
 */
#include "apps/native-host/fs_publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "apps/native-host/native_fs.hpp"
#include "platform/core/clock.hpp"

namespace ostrel::native_host::native_fs {

namespace {

std::unexpected<PublishError> fail(PublishFailure failure, int error) {
  return std::unexpected(PublishError{failure, error});
}

// One write may take only part: after 4 of 10 bytes the loop goes on with the other 6. A return of
// 0 sets no errno, so EIO is set for the caller to report.
bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = write_calls().write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::string temporary_name(std::string_view prefix) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               core::wall_clock_now().time_since_epoch())
                               .count();
  return std::string(prefix) + std::to_string(::getpid()) + "-" +
         std::to_string(since_epoch < 0 ? 0 : since_epoch);
}

// The writer's process id in a temporary's name, 0 when it has none.
pid_t writer_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return 0;
  const std::string_view digits = name.substr(0, dash);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // "12x" or an overflowing number gives 0, meaning no writer. A parsed 0 is refused as well,
  // because kill would take it as the caller's own process group.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

// Signal 0 only tests for the process. EPERM means it exists under another user, so only ESRCH
// counts as gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

core::Status<PublishError> publish_new(int directory, const std::string& name,
                                       std::string_view bytes, std::string_view temp_prefix) {
  sweep_dead_temporaries(directory, temp_prefix);
  struct stat st {};
  // Saves writing the bytes for a taken name; linkat below still decides when another process
  // takes it meanwhile. A dangling link counts as taken.
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(PublishFailure::exists, EEXIST);
  }
  const std::string temp = temporary_name(temp_prefix);
  Fd file(::openat(directory, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (!file.valid()) return fail(PublishFailure::not_created, errno);
  // Keeps the errno of the failing call, which the unlinkat and the close below may change.
  std::optional<PublishError> failure;
  // Flushed before the link, so the final name never stands for bytes not yet on storage.
  if (!write_whole(file.get(), bytes) || write_calls().fsync(file.get()) != 0) {
    failure = PublishError{PublishFailure::not_written, errno};
  } else if (::linkat(directory, temp.c_str(), directory, name.c_str(), 0) != 0) {
    failure =
        PublishError{errno == EEXIST ? PublishFailure::exists : PublishFailure::not_written, errno};
  }
  ::unlinkat(directory, temp.c_str(), 0);
  file = Fd();
  if (failure) return std::unexpected(*failure);
  // The new name is flushed before it is reported, so a crash cannot take
  // back a file the caller was told exists.
  if (!sync_directory(directory)) {
    const int error = errno;
    ::unlinkat(directory, name.c_str(), 0);
    return fail(PublishFailure::not_written, error);
  }
  return {};
}

void sweep_dead_temporaries(int directory, std::string_view temp_prefix) {
  const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  // Names are copied, as readdir may reuse its entry, and removed only once the listing is closed,
  // so removals cannot disturb the reading.
  std::vector<std::string> dead;
  std::size_t read = 0;
  while (read < kSweepNames) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    ++read;
    const std::string_view name = entry->d_name;
    const pid_t writer = writer_of(name, temp_prefix);
    if (writer == 0 || writer == ::getpid() || !gone(writer)) continue;
    dead.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : dead) {
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(directory, name.c_str(), 0);
    }
  }
}

}  // namespace ostrel::native_host::native_fs
