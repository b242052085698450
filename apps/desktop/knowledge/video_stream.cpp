/*
 * Answers media requests too large for one `serve` answer by streaming them as a row of smaller
 * ones. `stream` sends a HEAD through `serve` to learn the length and run its checks, then either
 * leaves the request to `serve` or returns a body backed by PartReader. That reader asks `serve`
 * for the next part when the last one is used up, so the lease and revision are checked again for
 * each part.
 */
#include "apps/desktop/knowledge/video_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "apps/desktop/knowledge/video.hpp"
#include "contexts/knowledge-base/attachments/video_assets.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;

namespace {

constexpr std::string_view kPartChanged = "the media changed while it was sent";

// The whole text must be a number: "", "12x", "-1" and values above 64 bits all give nullopt.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Must accept the same bytes as readable_header in the scheme handler; otherwise `stream` and
// `serve` would disagree on whether a request has a range.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// The last byte a "bytes={start}-[{end}]" range asks for, uncapped; nullopt
// for a suffix range (which `serve` answers whole).
std::optional<std::uint64_t> asked_end(std::string_view value, std::uint64_t length) {
  const auto dash = value.find('-');
  // A dash right after "bytes=" marks a suffix range such as "bytes=-500".
  if (dash == std::string_view::npos || dash == std::strlen("bytes=")) return std::nullopt;
  const std::string_view last = value.substr(dash + 1);
  // With a length of 1000, "200-" ends at 999, and so does "200-5000" through the min below.
  if (last.empty()) return length - 1;
  auto end = decimal(last);
  if (!end) return std::nullopt;
  return std::min(*end, length - 1);
}

wv::SchemeRequest part_request(const wv::SchemeRequest& request, std::uint64_t first,
                               std::uint64_t last) {
  wv::SchemeRequest part;
  part.method = "GET";
  part.uri = request.uri;
  part.webview_label = request.webview_label;
  part.headers = {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
  return part;
}

// Reads [start, end] as parts of at most kWholeFileLimit bytes, each one a
// `serve` answer of its own.
struct PartReader {
  // The body is read after `stream` has returned, so the reader owns the state pointer and copies
  // of the label and request.
  std::shared_ptr<wv::StateRegistry> state;
  std::string label;
  wv::SchemeRequest request;
  // First byte not fetched yet. `end` is inclusive, so the work is done when `next` has passed it.
  std::uint64_t next = 0;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
  wv::Bytes part;
  // Position in `part`. Equal to its size means a new part is needed, which also holds at the
  // start, when both are zero.
  std::size_t offset = 0;

  core::Result<std::size_t> operator()(std::span<std::uint8_t> buffer) {
    if (offset == part.size()) {
      if (next > end) return std::size_t{0};
      // For 500000 to 2500000 the parts are 500000-1548575 and 1548576-2500000.
      const std::uint64_t last = std::min(end, next + kWholeFileLimit - 1);
      wv::SchemeResponse answer = serve(*state, label, part_request(request, next, last));
      auto* bytes = std::get_if<wv::Bytes>(&answer.body);
      const std::string range = "bytes " + std::to_string(next) + "-" + std::to_string(last) + "/" +
                                std::to_string(length);
      // Status, size and exact Content-Range must all match, total length included. The full
      // length has already been announced, so a mismatch, such as a 409 for a changed source, can
      // only end the stream with an error.
      if (answer.status != 206 || !bytes || bytes->size() != last - next + 1 ||
          wv::find_header(answer.headers, "Content-Range") !=
              std::optional<std::string_view>(range))
        return core::fail(std::string(kPartChanged));
      part = std::move(*bytes);
      offset = 0;
      next = last + 1;
    }
    const std::size_t count = std::min(buffer.size(), part.size() - offset);
    std::memcpy(buffer.data(), part.data() + offset, count);
    offset += count;
    return count;
  }
};

}  // namespace

wv::SchemeResponse stream(std::shared_ptr<wv::StateRegistry> state, const std::string& label,
                          const wv::SchemeRequest& request) {
  if (request.method != "GET") return serve(*state, label, request);
  wv::SchemeRequest probe = request;
  probe.method = "HEAD";
  // Without the headers the probe asks about the whole file. Its refusals, such as 403 or 409, are
  // returned as they are.
  probe.headers.clear();
  wv::SchemeResponse head = serve(*state, label, probe);
  if (head.status != 200) return head;
  auto declared = wv::find_header(head.headers, "Content-Length");
  auto length = declared ? decimal(*declared) : std::nullopt;
  if (!length) return response(500);

  std::uint64_t start = 0;
  std::uint64_t end = *length == 0 ? 0 : *length - 1;
  int status = 200;
  auto range = wv::find_header(request.headers, "Range");
  if (range && visible_ascii(*range)) {
    auto served = kb::video_assets::video_range(*range, *length);
    auto last = served ? asked_end(*range, *length) : std::nullopt;
    // Refused ranges, suffix ranges and spans up to 1 MiB need no stream: "bytes=0-1048575" goes
    // to `serve`, "bytes=0-" on a 5 MiB file is streamed.
    if (!served || !last || *last - served->first + 1 <= kWholeFileLimit)
      return serve(*state, label, request);
    start = served->first;
    end = *last;
    status = 206;
  } else if (*length <= kWholeFileLimit) {
    // A larger file without a range goes on with status 200 and its full span, where `serve` alone
    // would answer 400.
    return serve(*state, label, request);
  }

  wv::SchemeResponse out;
  out.status = status;
  // The type and caching headers come from the probe; its Content-Length is the whole file's and
  // is replaced by that of the span.
  for (const auto& [name, value] : head.headers)
    if (name != "Content-Length") out.headers.emplace_back(name, value);
  const std::uint64_t count = end - start + 1;
  out.headers.emplace_back("Content-Length", std::to_string(count));
  if (status == 206)
    out.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(end) + "/" +
                                                  std::to_string(*length));
  PartReader reader{std::move(state), label, request, start, end, *length, {}, 0};
  out.body = wv::StreamBody{count, std::move(reader)};
  return out;
}

}  // namespace ostrel::desktop::knowledge
