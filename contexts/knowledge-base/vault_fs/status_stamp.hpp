#pragma once
// What a cache of file contents trusts to stand for an unchanged file:
// device, inode, size and the modification and change times, taken from one
// status of the file.
#include <compare>
#include <cstdint>

struct stat;

namespace ostrel::kb {

struct StatusStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  friend auto operator<=>(const StatusStamp&, const StatusStamp&) = default;
};
StatusStamp status_stamp(const struct stat& st);

}  // namespace ostrel::kb
