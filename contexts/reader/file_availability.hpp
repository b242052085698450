#pragma once
// FileAvailability: what stat answers for the files of the reading queue
// ("available", "missing" or "permission-denied"), remembered from listing
// to listing so a listing checks only files that may have changed.
//
// Every folder on the way to a remembered file is watched (core::FolderWatch),
// each one found by name inside the watched folder above it, and a change of
// any name on the way forgets the answers below it: a file removed, moved
// with `mv`, replaced by a rename or put back, a folder moved, removed or
// given other permissions, a mount anywhere. What no watch can keep is
// checked on every listing, exactly as before: a file whose last component
// is a symbolic link, a path with empty, "." or ".." components, a folder
// that cannot be watched (no read permission, a network file system, the
// watch budget spent).
//
// Not thread-safe: the store uses it under its connection lock.
#include <memory>
#include <string_view>

#include "platform/core/folder_watch.hpp"

namespace ostrel::reader {

inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kPermissionDenied = "permission-denied";

// The answer for a path from a fresh stat.
std::string_view stat_availability(const char* path);

class FileAvailability {
 public:
  // Without a watch nothing is remembered and every file is checked.
  explicit FileAvailability(std::unique_ptr<core::FolderWatch> watch);
  ~FileAvailability();
  FileAvailability(const FileAvailability&) = delete;
  FileAvailability& operator=(const FileAvailability&) = delete;

  // A listing, from its start (taking in what changed since the last one)
  // to its end (closing the folders it opened, forgetting files no longer
  // listed once there are many).
  class Listing {
   public:
    explicit Listing(FileAvailability& owner);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    // The availability of the file at `locator`, as stat would answer now.
    std::string_view of(std::string_view locator);

   private:
    FileAvailability& owner_;
  };

  // How many answers are remembered (for tests).
  std::size_t remembered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::reader
