#pragma once
// The one way open requests reach the reader: every request goes through the
// OpenPathInbox and waits there, in arrival order, until a managed
// ReaderOpenTarget has stored it.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webview/ipc.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kReaderOpenIntentEvent = "reader-open-intent";

// What a reader offers the ingress as managed state: stores the paths as
// open intents of that origin and answers how many it stored.
class ReaderOpenTarget {
 public:
  virtual ~ReaderOpenTarget() = default;
  virtual core::Result<std::size_t> enqueue_open_paths(const std::vector<std::string>& paths,
                                                       const std::string& origin) = 0;
};

namespace reader_open_ingress {

// Queues the request in the managed OpenPathInbox, then flushes.
core::Status<> receive(const webview::AppHandle& app, std::vector<std::string> paths,
                       std::string origin);

// Without a managed ReaderOpenTarget: nothing. Otherwise hands each queued
// request in order to the reader, removing it once stored (the first failure
// stops and is returned; that request stays queued), then emits
// "reader-open-intent" with no payload.
core::Status<> flush(const webview::AppHandle& app);

}  // namespace reader_open_ingress
}  // namespace ostrel::desktop
