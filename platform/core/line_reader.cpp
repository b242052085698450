#include "platform/core/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <string.h>

#include "platform/core/huge_pages.hpp"
#include "platform/core/invariant.hpp"

namespace ostrel::core {

namespace {

void zero(char* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace

LineReader::LineReader(int fd, std::size_t limit, std::size_t chunk, Wipe wipe)
    : fd_(fd),
      limit_(limit),
      chunk_(std::max<std::size_t>(chunk, 1)),
      wipe_(wipe == Wipe::on),
      buffer_(new char[chunk_]()) {}

LineReader::~LineReader() {
  if (wipe_) zero(buffer_.get(), chunk_);
}

void LineReader::reserve(std::string& text, std::size_t size) const {
  if (size <= text.capacity()) return;
  // Four times: what a long line has gathered is copied over a third of its
  // length in all (twice would copy all of it); the cost is mostly address
  // space, as storage never written to is not resident.
  std::string larger;
  larger.reserve(std::max(size, 4 * text.capacity()));
  prefer_huge_pages(larger.data(), larger.capacity());
  larger.append(text);
  // With wiping, the storage it outgrew is freed without the line in it.
  if (wipe_) zero(text.data(), text.size());
  text.swap(larger);
}

void LineReader::append(std::string& text, const char* bytes, std::size_t size) const {
  reserve(text, text.size() + size);
  text.append(bytes, size);
}

void LineReader::keep(const char* bytes, std::size_t size) {
  std::memcpy(buffer_.get(), bytes, size);
  pos_ = 0;
  len_ = size;
}

LineReader::Tail LineReader::read_on(std::string& text) {
  for (;;) {
    const std::size_t had = text.size();
    OSTREL_ASSERT(had >= 1 && had <= limit_);
    // One byte past the limit at most: the line feed, or the sign that the
    // line is too long.
    const std::size_t want = std::min(chunk_, limit_ - had + 1);
    reserve(text, had + want);
    ssize_t got = 0;
    text.resize_and_overwrite(had + want, [&](char* data, std::size_t) {
      do {
        got = ::read(fd_, data + had, want);
      } while (got < 0 && errno == EINTR);
      return had + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got <= 0) {
      if (got == 0) {
        eof_ = true;
      } else {
        failed_errno_ = errno;
      }
      return Tail::drained;
    }
    const auto fresh = static_cast<std::size_t>(got);
    const char* start = text.data() + had;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', fresh));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - start) : fresh;
    // What follows a line feed starts the next line: back to the read buffer.
    if (feed) keep(feed + 1, fresh - take - 1);
    if (had + take > limit_) {
      if (wipe_) zero(text.data(), text.size());
      std::string().swap(text);
      return feed ? Tail::too_long : Tail::overflowed;
    }
    if (feed) {
      if (wipe_) zero(text.data() + had + take, fresh - take);
      text.resize(had + take);
      return Tail::ended;
    }
  }
}

Result<std::optional<Line>, LineError> LineReader::next() {
  std::string text;
  bool seen = false;  // bytes of this line arrived (a partial last line)
  bool overflow = false;
  for (;;) {
    if (pos_ == len_ && seen && !overflow) {
      // A line longer than what was buffered is read on into its own
      // storage rather than copied there from the read buffer.
      switch (read_on(text)) {
        case Tail::ended: return Line{std::move(text), true};
        case Tail::too_long: return fail(LineError{.kind = LineError::Kind::too_long});
        case Tail::overflowed: overflow = true; break;
        case Tail::drained: break;
      }
    }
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
        if (wipe_) zero(text.data(), text.size());
        std::string().swap(text);
      } else {
        append(text, start, take);
      }
    }
    seen = true;
    if (wipe_) zero(buffer_.get() + pos_, take + (feed ? 1 : 0));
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
