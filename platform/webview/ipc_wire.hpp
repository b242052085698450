#pragma once
// The wire between pages and the native side (documented in
// js/ostrel-bridge.md):
//   page -> native: fetch POST ipc://localhost/<percent-encoded command>,
//                   body = JSON text of the arguments ("application/json")
//                   or raw bytes ("application/octet-stream");
//   native -> page: the response of that request: 200 JSON (Ostrel-Reply: json),
//                   200 bytes (Ostrel-Reply: bytes) or 400 JSON string
//                   (Ostrel-Reply: error);
//                   A request to ipc://localhost/<command>?reply=gzip takes a
//                   JSON reply of kGzipReplyMinimum bytes or more gzip-packed,
//                   marked Ostrel-Encoding: gzip (for a reader that unpacks it
//                   off the page's thread: the webview moves a body to the page
//                   8 KiB per message, each one a turn of both main loops);
//   events:         the native side evaluates event_script(...) in the page.
// Backends call serve_ipc_request from their "ipc" scheme handler with the
// natively known caller and origin; everything else here is pure mapping.
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/ipc.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::webview {

inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kReplyHeader = "Ostrel-Reply";
inline constexpr std::string_view kEncodingHeader = "Ostrel-Encoding";
// Smaller replies are a handful of messages: packing them gains nothing.
inline constexpr std::size_t kGzipReplyMinimum = 256u << 10;
// Bound on one IPC request body, so a page cannot make us buffer without end.
inline constexpr std::size_t kIpcBodyLimit = 256u * 1024u * 1024u;

struct IpcCall {
  std::string command;
  Payload payload;
  bool gzip_reply = false;  // the query asked for reply=gzip
};

// Reads command and payload from a POST to ipc://localhost/<command>.
core::Result<IpcCall> parse_ipc_request(const SchemeRequest& request);

// The HTTP form of a reply. allow_origin goes into
// Access-Control-Allow-Origin (the page's origin is cross-origin to ipc:).
// With gzip_reply, a large JSON text reply is packed (unless it is sent as
// a background body, which waits for keys part by part).
SchemeResponse ipc_reply_response(const InvokeReply& reply, std::string_view allow_origin,
                                  bool gzip_reply = false);

// Answer to a CORS preflight (OPTIONS) for the ipc scheme.
SchemeResponse ipc_preflight_response(std::string_view allow_origin);

// Handles one request on the ipc scheme end to end: preflight, parsing,
// origin check, delivery to handler, and the reply as the response.
void serve_ipc_request(SchemeRequest request, SchemeResponder responder, const WebviewInfo& caller,
                       std::string origin, AppHandle app, const InvokeHandler& handler);

// JavaScript that delivers one event to the page's listeners:
//   window.__OSTREL__ && window.__OSTREL__.__emit("<event>", <payload>)
// Fails only when payload holds invalid UTF-8.
core::Result<std::string> event_script(std::string_view event, const core::OrderedJson& payload);

}  // namespace ostrel::webview
