#pragma once
// ReaderError: the one failure value of the reader store and of the
// reader's desktop services. Its code is the text the UI receives unchanged
// ("storage_unavailable", "annotation_revision_conflict", ..., or the
// sentence a neighbour failed with), so the texts are an interface. It is
// made only explicitly; callers whose errors are text (the command layer's
// replies, the task and agent services) take it as that text.
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::reader {

struct ReaderError {
  std::string code;

  ReaderError() = default;
  explicit ReaderError(std::string text) : code(std::move(text)) {}
  explicit ReaderError(std::string_view text) : code(text) {}
  explicit ReaderError(const char* text) : code(text) {}

  // NOLINTNEXTLINE(google-explicit-constructor): the reply text at the edges.
  operator std::string() const { return code; }

  friend bool operator==(const ReaderError&, const ReaderError&) = default;
  friend bool operator==(const ReaderError& error, std::string_view code) {
    return error.code == code;
  }
};

// The code, for logs and test messages.
std::ostream& operator<<(std::ostream& out, const ReaderError& error);

}  // namespace ostrel::reader
