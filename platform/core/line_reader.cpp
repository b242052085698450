#include "platform/core/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel::core {

LineReader::LineReader(int fd, std::size_t limit, std::size_t chunk)
    : fd_(fd), limit_(limit), chunk_(std::max<std::size_t>(chunk, 1)), buffer_(new char[chunk_]) {}

Result<std::optional<Line>, LineError> LineReader::next() {
  std::string text;
  bool seen = false;  // bytes of this line arrived (a partial last line)
  bool overflow = false;
  for (;;) {
    if (pos_ == len_ && !fill()) {
      if (failed_errno_ != 0) {
        return fail(LineError{.kind = LineError::Kind::read_failed, .error_number = failed_errno_});
      }
      if (overflow) return fail(LineError{.kind = LineError::Kind::too_long, .terminated = false});
      if (!seen) return std::optional<Line>();
      return Line{std::move(text), false};
    }
    const char* start = buffer_.get() + pos_;
    const std::size_t available = len_ - pos_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - start) : available;
    if (!overflow) {
      if (text.size() + take > limit_) {
        // Invariant: text never grows past the limit; the rest of the line is
        // skipped as it arrives.
        overflow = true;
        std::string().swap(text);
      } else {
        text.append(start, take);
      }
    }
    seen = true;
    pos_ += take;
    if (feed) {
      ++pos_;
      if (overflow) return fail(LineError{.kind = LineError::Kind::too_long});
      return Line{std::move(text), true};
    }
  }
}

bool LineReader::fill() {
  if (eof_ || failed_errno_ != 0) return false;
  pos_ = 0;
  len_ = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get(), chunk_);
    if (got > 0) {
      len_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    failed_errno_ = errno;
    return false;
  }
}

}  // namespace ostrel::core
