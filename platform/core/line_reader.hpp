#pragma once
// LineReader: the lines of a blocking descriptor, one at a time, each held to
// a byte limit. A call returns as soon as one whole line has arrived, so a
// peer that writes a line and waits for its answer is never kept waiting for
// more input. Failures are values:
//   - a line longer than the limit is consumed whole (through its line feed,
//     or to the end of input) and reported as too_long, never buffered past
//     the limit;
//   - the last bytes of input without a line feed come back as a line with
//     `terminated` false, and the next call reports the end of input;
//   - a failed read (EINTR is retried) is read_failed with its errno, and
//     every later call says so again.
// With Wipe::on (lines that may carry a secret) every byte handed on is
// zeroed in the reader's buffer at once, a line that grows leaves no copy in
// the storage it outgrew, and the buffer is zeroed when the reader goes; the
// caller zeroes the lines it is given.
// Not thread-safe; one reader per descriptor, which it does not own.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/core/result.hpp"

namespace ostrel::core {

struct Line {
  std::string text;  // without the line feed
  bool terminated = true;
  bool operator==(const Line&) const = default;
};

struct LineError {
  enum class Kind { too_long, read_failed };
  Kind kind = Kind::too_long;
  bool terminated = true;  // too_long: whether a line feed ended the line
  int error_number = 0;    // read_failed: the errno
  bool operator==(const LineError&) const = default;
};

class LineReader {
 public:
  static constexpr std::size_t kDefaultChunk = 64 * 1024;
  enum class Wipe : bool { off, on };

  // limit: the most bytes a line may hold before its line feed. chunk: the
  // most bytes one read asks for (at least 1).
  LineReader(int fd, std::size_t limit, std::size_t chunk = kDefaultChunk, Wipe wipe = Wipe::off);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; none at the end of input.
  Result<std::optional<Line>, LineError> next();

  // Whether bytes already read wait to be returned, so that next() may
  // answer without reading.
  bool buffered() const { return pos_ < len_; }

  // The read buffer as it stands (chunk bytes), for checking what it holds.
  std::span<const char> buffer() const { return {buffer_.get(), chunk_}; }

 private:
  enum class Tail { ended, too_long, overflowed, drained };

  // False at the end of input or after a failed read.
  bool fill();
  // Reads into text's own storage until its line ends, runs over the limit
  // (too_long when its line feed came too, overflowed when more of it is to
  // be skipped), or input ends or fails (drained).
  Tail read_on(std::string& text);
  // bytes (at most a chunk) become the read buffer's content.
  void keep(const char* bytes, std::size_t size);
  // Room for size bytes, growing geometrically; with wiping, storage it
  // outgrows is zeroed first.
  void reserve(std::string& text, std::size_t size) const;
  void append(std::string& text, const char* bytes, std::size_t size) const;

  int fd_;
  std::size_t limit_;
  std::size_t chunk_;
  bool wipe_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  int failed_errno_ = 0;
};

}  // namespace ostrel::core
