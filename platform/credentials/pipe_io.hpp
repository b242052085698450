#pragma once
// An owned descriptor, and whole reads and writes on pipe descriptors, retried across EINTR and
// short transfers. Failures are the errno.
#include <string_view>

#include "platform/core/fd_io.hpp"
#include "platform/core/result.hpp"
#include "platform/credentials/secret.hpp"

namespace ostrel::credentials {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Reads until end of stream or until `into` is full, whichever comes first;
// nothing past its capacity is ever read. Bytes pass through a stack buffer
// that is zeroed before returning.
core::Status<int> read_to_end(int fd, Secret& into);

using core::write_all;

}  // namespace ostrel::credentials
