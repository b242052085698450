#pragma once
// Opening a name relative to an open directory without following a symbolic
// link, and keeping the descriptor only when what was opened is what the
// caller asked for: a directory, or a regular file within a size bound and,
// where asked, with one hard link only. The checks run on the opened
// descriptor, so a rename between the check and the use cannot swap the
// file. Every descriptor is close-on-exec. Failures are the errno: the
// open's own (ELOOP for a link, ENOTDIR, ENOENT…), EINVAL for a name with
// a NUL byte or a file that is not regular, EFBIG over the size bound,
// EMLINK for a second hard link.
#include <fcntl.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/core/result.hpp"

namespace ostrel::core {

// An owned descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct RegularFileCheck {
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  bool single_link = false;
  // Opened without blocking, so a FIFO put in a file's place cannot stall
  // the open; it is then refused as not regular.
  bool non_blocking = false;
};

// `name` (AT_FDCWD as `directory`: a path of the working directory or an
// absolute one) opened read-only as a regular file.
Result<UniqueFd, int> open_regular_at(int directory, std::string_view name,
                                      const RegularFileCheck& check = {});
// `name` opened read-only as a directory.
Result<UniqueFd, int> open_directory_at(int directory, std::string_view name);

}  // namespace ostrel::core
