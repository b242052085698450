/*
 * Sends error text to descriptor 2 by two routes that share no state. Whole lines are gathered
 * from their pieces, without copying, and handed to write_vector. The stream sits on a buffer with
 * no put area, so its characters go to write_all at once and there is nothing to flush.
 */
#include "platform/core/error_output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <streambuf>

#include "platform/core/fd_io.hpp"

namespace ostrel::core {
namespace {

constexpr int kErrorDescriptor = 2;
constexpr std::size_t kMostPieces = 15;

// Every character straight to the descriptor: nothing is held back to be
// lost at an abrupt end.
class ErrorBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    return write_all(kErrorDescriptor, std::string_view(&one, 1)) ? c : traits_type::eof();
  }
  // A failure counts as 0 characters even when part of the text went out, because write_all
  // reports only the errno, not how far it got.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (count <= 0) return 0;
    const auto written =
        write_all(kErrorDescriptor, std::string_view(text, static_cast<std::size_t>(count)));
    return written ? count : 0;
  }
};

}  // namespace

void write_error_line(std::initializer_list<std::string_view> parts) {
  std::array<iovec, kMostPieces + 1> pieces{};
  std::size_t count = 0;
  static const char kLineFeed = '\n';
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // The last slot stays free for the line feed. Twenty non-empty parts go out as one write of 15
    // pieces, then one of 5 and the line feed.
    if (count == kMostPieces) {
      (void)write_vector(kErrorDescriptor, std::span(pieces.data(), count));
      count = 0;
    }
    pieces[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  pieces[count++] = iovec{const_cast<char*>(&kLineFeed), 1};
  (void)write_vector(kErrorDescriptor, std::span(pieces.data(), count));
}

std::ostream& error_stream() {
  // Built before the stream and so destroyed after it, as the stream keeps a pointer to it.
  static ErrorBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

}  // namespace ostrel::core
