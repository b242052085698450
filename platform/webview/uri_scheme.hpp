#pragma once
// Custom URI schemes. The app's own scheme serves the asset table through a
// synchronous handler; schemes registered by subsystems (media) get the full
// request and answer through an asynchronous one-shot responder, possibly
// from a pool thread, possibly with a streamed body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/result.hpp"
#include "platform/webview/one_shot.hpp"
#include "platform/webview/types.hpp"

namespace ostrel::webview {

// The app's own pages live at ostrel://localhost/...; this origin is the only
// one whose pages may invoke IPC commands.
inline constexpr std::string_view kAppScheme = "ostrel";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "ostrel://localhost";

struct SchemeRequest {
  std::string method;  // upper case: "GET", "POST", ...
  std::string uri;     // the full request URI
  Headers headers;
  Bytes body;
  std::string webview_label;  // the requesting webview, known natively
};

// Pulls the next part of a streamed body into buffer; returns the count
// written, 0 at the end, or an error that aborts the response.
using BodyReader = std::function<core::Result<std::size_t>(std::span<std::uint8_t> buffer)>;

struct StreamBody {
  std::optional<std::uint64_t> length;  // Content-Length when known
  BodyReader read;
  // Set on a body held back while a person types (quiet_body.hpp): how long
  // the next part is still held (zero: go on). A backend that can wait on a
  // timer of its loop does so, and asks again, rather than park a thread in
  // `read`, which waits out the same hold when called early.
  std::function<std::chrono::milliseconds()> held_for;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  std::variant<Bytes, StreamBody> body;
};

// Answers one scheme request exactly once, from any thread. Dropped without
// an answer, it answers 500 with an empty body.
class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Sink sink);
  void respond(SchemeResponse response) { shot_.send(std::move(response)); }
  bool responded() const { return shot_.sent(); }

 private:
  OneShot<SchemeResponse> shot_;
};

using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder responder)>;

struct SchemeRegistration {
  std::string scheme;  // lower case, e.g. "ostrel-media"
  SchemeHandler handler;
  // Loads that only speak http (WebKitGTK's media player) reach the scheme
  // as "http://{scheme}.localhost/…", answered by http_handler for the
  // webview labelled http_label (see loopback_origin.hpp). No handler: the
  // scheme has no http form.
  SchemeHandler http_handler;
  std::string http_label;
};

// The app's own scheme: method and path (percent-encoded, as requested,
// query removed) to a complete response. Called on the main thread; keep it
// to table lookups.
struct AssetRequest {
  std::string method;
  std::string path;
};

struct AssetResponse {
  int status = 200;
  Headers headers;
  Bytes body;
};

using AssetHandler = std::function<AssetResponse(const AssetRequest& request)>;

// Decodes %XX escapes; fails on a malformed escape. '+' stays '+'.
core::Result<std::string> percent_decode(std::string_view text);

// The path of a URI: after the authority, without query or fragment, still
// percent-encoded ("/" when empty).
std::string uri_path(std::string_view uri);

// Builds a plain response with one Content-Type header.
SchemeResponse simple_response(int status, std::string_view content_type, Bytes body);

}  // namespace ostrel::webview
