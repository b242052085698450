// TEMPORARY stand-in for the backend-neutral definitions of the webview layer
// (types, ipc, ipc_wire, uri_scheme, managed_state), built only while the
// ostrel_webview target does not exist yet. Delete once it does.
#include <cctype>

#include "platform/core/json.hpp"
#include "platform/webview/ipc.hpp"
#include "platform/webview/ipc_wire.hpp"
#include "platform/webview/managed_state.hpp"
#include "platform/webview/types.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::webview {
namespace {

// Turns the page's ipc: requests into command invocations and their results back into HTTP-like
// responses. A request is answered at once if it is a preflight or malformed; otherwise it is
// parsed, checked for the app's origin and given to the handler, whose resolver later builds the
// response. The smaller helpers compare headers without regard to case, decode percent escapes and
// reduce URLs to origins. Events travel the other way, as a script to be evaluated in the page.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  // Equal sizes are required before the loop, which indexes both strings with the same i.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Returns -1 for a character that is no hex digit, so it cannot be confused with the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each escape to one byte: "%2F" gives 2 * 16 + 15 = 47, a slash. A plus sign stays a plus
// sign, and the result is not checked for valid UTF-8.
core::Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign: in "a%4" i is 1 and the size 3, so 1 + 2 >= 3
    // fails.
    if (i + 2 >= text.size()) return core::fail("bad percent escape");
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return core::fail("bad percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Without the expose entry, a script reading the reply across origins could not see kReplyHeader,
// which tells it how to interpret the body.
Headers cors_headers(std::string_view allow_origin) {
  return {{"Access-Control-Allow-Origin", std::string(allow_origin)},
          {"Access-Control-Expose-Headers", std::string(kReplyHeader)}};
}

}  // namespace

// The first match wins. The returned view points into headers, so it must not outlive them.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::string state_not_managed_text(std::string_view type_name, std::string_view command) {
  return "state `" + std::string(type_name) + "` is not managed (needed by command `" +
         std::string(command) + "`)";
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Resolver::Resolver(Sink sink)
    : shot_(std::move(sink), [] { return InvokeReply(core::fail(std::string(kNoReplyText))); }) {}

SchemeResponder::SchemeResponder(Sink sink)
    : shot_(std::move(sink), [] { return SchemeResponse{500, {}, Bytes{}}; }) {}

std::string origin_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "null";
  std::string scheme = to_lower(url.substr(0, colon));
  auto rest = url.substr(colon + 1);
  if (scheme == "file" || !rest.starts_with("//")) return "null";
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // Searching from the end drops everything up to the last @, so "a@b@host" leaves "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "null";
  std::string host = to_lower(authority);
  // A colon followed by a closing bracket is part of an IPv6 address: "[::1]" has no port, while
  // "[::1]:80" does.
  if (auto p = host.rfind(':'); p != std::string::npos && host.find(']', p) == std::string::npos) {
    std::string port = host.substr(p + 1);
    if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443"))
      host.resize(p);
  }
  return scheme + "://" + host;
}

bool is_app_origin(std::string_view origin) { return origin == kAppOrigin; }

void deliver_invocation(const InvokeHandler& handler, Invocation invocation) {
  // Checked before the handler is consulted, so commands from any other origin are rejected
  // without running.
  if (!is_app_origin(invocation.origin)) {
    invocation.resolver.reject(std::string(kOriginRefusedText));
    return;
  }
  // A handler returns false for a command it does not know and must then leave the resolver
  // usable, since the rejection goes through it.
  if (!handler || !handler(invocation))
    invocation.resolver.reject(command_not_found_text(invocation.command));
}

SchemeResponse simple_response(int status, std::string_view content_type, Bytes body) {
  return SchemeResponse{status, {{"Content-Type", std::string(content_type)}}, std::move(body)};
}

core::Result<IpcCall> parse_ipc_request(const SchemeRequest& request) {
  if (request.method != "POST") return core::fail("IPC requests must use POST");
  constexpr std::string_view kPrefix = "ipc://localhost/";
  if (!request.uri.starts_with(kPrefix)) return core::fail("not an IPC URL");
  std::string_view path = std::string_view(request.uri).substr(kPrefix.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto name = percent_decode(path);
  if (!name || name->empty()) return core::fail("invalid IPC command name");
  if (request.body.size() > kIpcBodyLimit) return core::fail("IPC request body too large");
  IpcCall call{std::move(*name), JsonPayload{}};
  auto type = find_header(request.headers, "Content-Type");
  // A prefix match, so parameters after the media type are accepted. Everything else, including a
  // missing Content-Type, is passed on as JSON text that is not parsed here.
  if (type && type->starts_with("application/octet-stream")) {
    call.payload = BytesPayload{request.body};
  } else {
    call.payload = JsonPayload{std::string(request.body.begin(), request.body.end())};
  }
  return call;
}

// Encodes a reply so that kReplyHeader names the kind of body: "error", "bytes" or "json".
// Failures use status 400 and carry their text as a JSON string.
SchemeResponse ipc_reply_response(const InvokeReply& reply, std::string_view allow_origin) {
  SchemeResponse response;
  response.headers = cors_headers(allow_origin);
  auto error_response = [&](const std::string& failure) {
    auto text = core::dump_compact(core::OrderedJson(failure));
    // Encoding can fail on text that is not valid UTF-8; the replacement includes its own quotes,
    // so the body remains valid JSON.
    std::string body = text ? *text : "\"invalid failure text\"";
    response.status = 400;
    response.headers.emplace_back("Content-Type", "application/json");
    response.headers.emplace_back(std::string(kReplyHeader), "error");
    response.body = Bytes(body.begin(), body.end());
  };
  if (!reply) {
    error_response(reply.error());
    return response;
  }
  if (const auto* raw = std::get_if<RawBytes>(&*reply)) {
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    response.headers.emplace_back(std::string(kReplyHeader), "bytes");
    response.body = raw->bytes;
    return response;
  }
  auto text = core::dump_compact(std::get<core::OrderedJson>(*reply));
  if (!text) {
    error_response("reply is not valid UTF-8");
    return response;
  }
  response.headers.emplace_back("Content-Type", "application/json");
  response.headers.emplace_back(std::string(kReplyHeader), "json");
  response.body = Bytes(text->begin(), text->end());
  return response;
}

// Answers the browser's CORS preflight, which a POST with a JSON or octet-stream Content-Type
// triggers across origins.
SchemeResponse ipc_preflight_response(std::string_view allow_origin) {
  SchemeResponse response;
  response.status = 204;
  response.headers = cors_headers(allow_origin);
  response.headers.emplace_back("Access-Control-Allow-Methods", "POST");
  response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  return response;
}

void serve_ipc_request(SchemeRequest request, SchemeResponder responder,
                       const WebviewInfo& caller, std::string origin, AppHandle app,
                       const InvokeHandler& handler) {
  // Handled before parsing, because parse_ipc_request refuses every method but POST.
  if (request.method == "OPTIONS") {
    responder.respond(ipc_preflight_response(origin));
    return;
  }
  auto call = parse_ipc_request(request);
  if (!call) {
    responder.respond(ipc_reply_response(core::fail(call.error()), origin));
    return;
  }
  // The resolver's closure shares ownership of the responder and copies the origin, so a command
  // can reply after this function has returned.
  auto shared = std::make_shared<SchemeResponder>(std::move(responder));
  Invocation invocation{std::move(call->command), std::move(call->payload), caller, origin,
                        std::move(app), Resolver([shared, origin](InvokeReply reply) {
                          shared->respond(ipc_reply_response(reply, origin));
                        })};
  deliver_invocation(handler, std::move(invocation));
}

// Both arguments are encoded as JSON, which escapes quotes in the event name. Event "saved" with
// payload {"id":1} ends in __emit("saved", {"id":1}); the leading test makes the script do nothing
// in a page without the __OSTREL__ object.
core::Result<std::string> event_script(std::string_view event, const core::OrderedJson& payload) {
  auto name = core::dump_compact(core::OrderedJson(std::string(event)));
  if (!name) return core::fail(name.error());
  auto body = core::dump_compact(payload);
  if (!body) return core::fail(body.error());
  return "window.__OSTREL__ && window.__OSTREL__.__emit(" + *name + ", " + *body + ")";
}

}  // namespace ostrel::webview
