/*
 * Writes each line as text plus line feed under one lock, held until both parts are out, so
 * threads cannot mix their lines; a value without canonical text writes nothing.
 */
#include "apps/native-host/output_sink.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::native_host {

void OutputSink::write(const core::Json& value) {
  auto text = core::canonical_json(value);
  if (text) write_line(*text);
}

void OutputSink::write_line(std::string_view text) {
  std::lock_guard lock(mutex_);
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
  std::size_t index = 0;
  while (index < 2) {
    ssize_t n = ::writev(fd_, parts + index, static_cast<int>(2 - index));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EPIPE and the like: the reader is gone, nothing to report to
    }
    auto written = static_cast<std::size_t>(n);
    // Steps over finished parts after a short write: of 10 text bytes, 4 written leaves 6 to send,
    // while 10 written leaves just the line feed.
    while (index < 2 && written >= parts[index].iov_len) {
      written -= parts[index].iov_len;
      ++index;
    }
    if (index < 2) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + written;
      parts[index].iov_len -= written;
    }
  }
}

Sink stdout_sink() {
  static Sink sink = std::make_shared<OutputSink>(STDOUT_FILENO);
  return sink;
}

}  // namespace ostrel::native_host
