#pragma once
// One IPC invocation as the framework hands it to the invoke handler: the
// command name, the payload (JSON text or raw bytes), the calling webview and
// its page origin (both known natively), the application handle and a
// one-shot resolver for the reply.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/one_shot.hpp"
#include "platform/webview/types.hpp"

namespace ostrel::webview {

class Application;
using AppHandle = std::shared_ptr<Application>;

// The payload as it arrived. JSON stays text until a command decodes it, so
// parsing (depth limit, duplicate keys) happens under the command's name and
// off the delivering thread for asynchronous commands.
struct JsonPayload {
  std::string text;
};
struct BytesPayload {
  Bytes bytes;
};
using Payload = std::variant<JsonPayload, BytesPayload>;

// Reply forms: JSON (the page gets the parsed value), pre-serialised JSON
// text, raw bytes (the page
// gets an ArrayBuffer), or a failure string (the page's promise rejects).
struct RawBytes {
  Bytes bytes;
};
// JSON already serialised by the body (a large result written without a
// DOM); the page gets the parsed value, exactly as for a JSON reply.
struct JsonText {
  std::string text;
  // Work the page does in the background (a job of megabytes): a large text
  // waits while a person types (quiet_body.hpp).
  bool background = false;
};
using ReplyValue = std::variant<core::OrderedJson, RawBytes, JsonText>;
using InvokeReply = core::Result<ReplyValue, std::string>;

// Framework failure texts.
inline constexpr std::string_view kNoReplyText = "command ended without a reply";
inline constexpr std::string_view kOriginRefusedText =
    "IPC refused: the calling page is not of the application's own origin";

// "Command {name} not found"
std::string command_not_found_text(std::string_view name);

// Sends the one reply of an invocation, from any thread. Dropped without a
// reply, it rejects with kNoReplyText.
class Resolver {
 public:
  using Sink = std::function<void(InvokeReply)>;
  Resolver() = default;
  explicit Resolver(Sink sink);

  // True when this call sent the reply.
  bool reply(InvokeReply reply) { return shot_.send(std::move(reply)); }
  void resolve(core::OrderedJson value) { reply(ReplyValue(std::move(value))); }
  void resolve_bytes(Bytes bytes) { reply(ReplyValue(RawBytes{std::move(bytes)})); }
  void reject(std::string failure) { reply(core::fail(std::move(failure))); }
  bool replied() const { return shot_.sent(); }

 private:
  OneShot<InvokeReply> shot_;
};

struct Invocation {
  std::string command;
  Payload payload;
  WebviewInfo caller;
  std::string origin;  // origin of the calling page: origin_of(its current URL)
  AppHandle app;
  Resolver resolver;
};

// The invoke handler: true when it took the invocation over (it then owns
// the resolver and replies exactly once), false for a name it does not know.
using InvokeHandler = std::function<bool(Invocation& invocation)>;

// "scheme://host[:port]" with scheme and host lower-cased, default ports
// dropped; "null" for URLs without an authority (data:, about:, file:).
std::string origin_of(std::string_view url);

bool is_app_origin(std::string_view origin);

// The framework's routing of one invocation; both backends call it. Refuses
// pages outside the app's origin, hands the rest to handler, and answers
// "Command {name} not found" when the handler does not take it.
void deliver_invocation(const InvokeHandler& handler, Invocation invocation);

}  // namespace ostrel::webview
