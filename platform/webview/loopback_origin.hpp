#pragma once
// LoopbackOrigin: the "http://{scheme}.localhost" form of custom schemes, for
// webview loads that only speak http (WebKitGTK's media player hands
// anything but http(s) and blob to GStreamer, which has no source for our
// schemes). A webview's network session uses it as its http proxy.
//
// It listens on 127.0.0.1 alone, on a port the system picks, and answers
// HTTP/1.1 requests whose target is "http://{scheme}.localhost/…" (proxy
// form) or "/…" with that Host, through the scheme's handler, as the one
// webview label it was made for. It forwards nothing: any other host is
// 502, a CONNECT tunnel 405, a malformed request 400, and a refusal ends
// the connection. Nothing of a request
// is logged.
//
// Each connection has its own thread (at most kLoopbackConnectionLimit at
// once); a handler's answer may come from any thread, and a streamed body is
// written as it is read, so one response never needs more memory than the
// handler's own chunk. At the limit, a new connection takes the place of the
// one that has waited longest without a complete request, so idle clients,
// however many, never keep a request out; only connections serving
// requests hold their places.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::webview {

inline constexpr std::size_t kLoopbackConnectionLimit = 32;
inline constexpr std::size_t kLoopbackHeadLimit = 16 * 1024;
inline constexpr std::size_t kLoopbackBodyLimit = 64 * 1024;

struct LoopbackRoute {
  std::string scheme;  // answered for the host "{scheme}.localhost"
  SchemeHandler handler;
};

class LoopbackOrigin {
 public:
  // Listens and starts accepting; fails when no socket can be bound.
  static core::Result<std::shared_ptr<LoopbackOrigin>> start(std::string webview_label,
                                                             std::vector<LoopbackRoute> routes);
  ~LoopbackOrigin();
  LoopbackOrigin(const LoopbackOrigin&) = delete;
  LoopbackOrigin& operator=(const LoopbackOrigin&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}", the proxy address for a network session.
  std::string proxy_uri() const;
  // How many responses were sent with this status (handler answers and
  // refusals alike).
  std::uint64_t answered(int status) const;
  // (status, count) of every status sent at least once, by status.
  std::vector<std::pair<int, std::uint64_t>> answers() const;
  // Closes the socket and every connection, and waits for their threads.
  void stop();

  struct Impl;

 private:
  explicit LoopbackOrigin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::webview
