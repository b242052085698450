#include "platform/webview/ipc_wire.hpp"

#include <zlib.h>

#include <limits>
#include <memory>
#include <optional>

#include "platform/webview/quiet_body.hpp"
#include "platform/webview/reply_buffers.hpp"

namespace ostrel::webview {
namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kBytesType = "application/octet-stream";

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A failure string as JSON text. Invalid UTF-8 (a command name as sent can
// hold any bytes) is replaced rather than losing the reply.
std::string failure_json(const std::string& failure) {
  return core::Json(failure).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

void add_cors(SchemeResponse& response, std::string_view allow_origin) {
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(allow_origin));
  response.headers.emplace_back("Access-Control-Expose-Headers",
                                std::string(kReplyHeader) + ", " + std::string(kEncodingHeader));
}

// `text` as a gzip member at zlib's fastest level (JSON of many like records
// packs about tenfold even so); nothing when zlib fails.
std::optional<Bytes> gzip(std::string_view text) {
  if (text.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  Bytes out(deflateBound(&z, static_cast<uLong>(text.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) return std::nullopt;
  return out;
}

bool asks_gzip(std::string_view uri) {
  const auto query = uri.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = uri.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    if (rest.substr(0, amp) == "reply=gzip") return true;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return false;
}

SchemeResponse error_response(const std::string& failure, std::string_view allow_origin) {
  SchemeResponse response = simple_response(400, kJsonType, to_bytes(failure_json(failure)));
  response.headers.emplace_back(std::string(kReplyHeader), "error");
  add_cors(response, allow_origin);
  return response;
}

// The command part of ipc://localhost/<command> or http://ipc.localhost/<command>.
core::Result<std::string_view> command_segment(std::string_view uri) {
  for (std::string_view prefix :
       {std::string_view("ipc://localhost/"), std::string_view("http://ipc.localhost/")}) {
    if (uri.starts_with(prefix)) {
      std::string_view rest = uri.substr(prefix.size());
      return rest.substr(0, rest.find_first_of("?#"));
    }
  }
  return core::fail("not an IPC URL");
}

}  // namespace

core::Result<IpcCall> parse_ipc_request(const SchemeRequest& request) {
  if (request.method != "POST") return core::fail("IPC requests must use POST");
  auto segment = command_segment(request.uri);
  if (!segment) return core::fail(std::move(segment).error());
  auto command = percent_decode(*segment);
  if (!command) return core::fail("IPC command name is not validly encoded");
  if (request.body.size() > kIpcBodyLimit) return core::fail("IPC payload exceeds size limit");
  IpcCall call;
  call.command = std::move(*command);
  call.gzip_reply = asks_gzip(request.uri);
  auto type = find_header(request.headers, "Content-Type");
  if (type && type->starts_with(kBytesType)) {
    call.payload = BytesPayload{request.body};
  } else {
    call.payload = JsonPayload{std::string(request.body.begin(), request.body.end())};
  }
  return call;
}

SchemeResponse ipc_reply_response(const InvokeReply& reply, std::string_view allow_origin,
                                  bool gzip_reply) {
  if (!reply) return error_response(reply.error(), allow_origin);
  if (const auto* raw = std::get_if<RawBytes>(&*reply)) {
    SchemeResponse response = simple_response(200, kBytesType, raw->bytes);
    response.headers.emplace_back(std::string(kReplyHeader), "bytes");
    add_cors(response, allow_origin);
    return response;
  }
  if (const auto* json = std::get_if<JsonText>(&*reply)) {
    SchemeResponse response = simple_response(200, kJsonType, {});
    const bool streamed = json->background && json->text.size() >= kQuietBodyMinimum;
    std::optional<Bytes> packed;
    if (!streamed && gzip_reply && json->text.size() >= kGzipReplyMinimum)
      packed = gzip(json->text);
    if (streamed) {
      response.body = quiet_body(json->text);
    } else if (packed) {
      response.body = std::move(*packed);
      response.headers.emplace_back(std::string(kEncodingHeader), "gzip");
    } else {
      response.body = to_bytes(json->text);
    }
    response.headers.emplace_back(std::string(kReplyHeader), "json");
    add_cors(response, allow_origin);
    return response;
  }
  auto text = core::dump_compact(std::get<core::OrderedJson>(*reply));
  if (!text) return error_response("command reply is not valid UTF-8", allow_origin);
  SchemeResponse response = simple_response(200, kJsonType, to_bytes(*text));
  response.headers.emplace_back(std::string(kReplyHeader), "json");
  add_cors(response, allow_origin);
  return response;
}

SchemeResponse ipc_preflight_response(std::string_view allow_origin) {
  SchemeResponse response;
  response.status = 204;
  response.body = Bytes{};
  add_cors(response, allow_origin);
  response.headers.emplace_back("Access-Control-Allow-Methods", "POST");
  response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  return response;
}

void serve_ipc_request(SchemeRequest request, SchemeResponder responder, const WebviewInfo& caller,
                       std::string origin, AppHandle app, const InvokeHandler& handler) {
  // Only the app's own origin is ever named as allowed, so browsers of other
  // origins cannot read replies even before the native check refuses them.
  const std::string allow(kAppOrigin);
  if (request.method == "OPTIONS") {
    responder.respond(ipc_preflight_response(allow));
    return;
  }
  auto call = parse_ipc_request(request);
  if (!call) {
    responder.respond(error_response(call.error(), allow));
    return;
  }
  auto shared = std::make_shared<SchemeResponder>(std::move(responder));
  const bool gzip_reply = call->gzip_reply;
  Invocation invocation{std::move(call->command),
                        std::move(call->payload),
                        caller,
                        std::move(origin),
                        std::move(app),
                        Resolver([shared, allow, gzip_reply](InvokeReply reply) {
                          shared->respond(ipc_reply_response(reply, allow, gzip_reply));
                          if (reply) {
                            if (auto* json = std::get_if<JsonText>(&*reply))
                              recycle_reply_buffer(std::move(json->text));
                          }
                        })};
  deliver_invocation(handler, std::move(invocation));
}

core::Result<std::string> event_script(std::string_view event, const core::OrderedJson& payload) {
  auto name = core::dump_compact(core::Json(std::string(event)));
  if (!name) return core::fail(std::move(name).error());
  auto body = core::dump_compact(payload);
  if (!body) return core::fail(std::move(body).error());
  return "window.__OSTREL__ && window.__OSTREL__.__emit(" + *name + "," + *body + ")";
}

}  // namespace ostrel::webview
