#pragma once
// The native host's one output sink: every line on standard output passes
// through it, and its lock keeps each line whole. Write failures are ignored.
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/core/json.hpp"

namespace ostrel::native_host {

class OutputSink {
 public:
  explicit OutputSink(int fd) : fd_(fd) {}
  // Writes the canonical text of value and a line feed.
  void write(const core::Json& value);
  // Writes an already canonical text and a line feed.
  void write_line(std::string_view text);

 private:
  std::mutex mutex_;
  int fd_;
};

using Sink = std::shared_ptr<OutputSink>;

// The sink on standard output.
Sink stdout_sink();

}  // namespace ostrel::native_host
