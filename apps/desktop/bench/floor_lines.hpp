#pragma once
// The line loop of the headless floors (headless_call_floor.cc,
// roundtrip_floor.cc), each built alone by its bench script: lines read
// from standard input as they arrive, each answered by `answer`, whose text
// (its line feed included) leaves in one write. Ends at the end of input or
// when a write fails.
#include <unistd.h>

#include <string>

namespace ostrel::floors {

inline bool write_line(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(1, text.data() + at, text.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

template <class Answer>
void serve_lines(Answer&& answer) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const std::size_t end = buffer.find('\n');
    if (end == std::string::npos) {
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    if (!write_line(answer(line))) return;
  }
}

}  // namespace ostrel::floors
