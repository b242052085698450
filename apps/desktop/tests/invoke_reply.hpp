#pragma once
// A command's reply as tests read it: its error text ("ok" when it
// succeeded) and its JSON, whether the body answered a value or JSON text.
#include <string>
#include <variant>

#include "platform/core/json.hpp"
#include "platform/webview/ipc.hpp"

namespace ostrel::desktop::testing {

inline std::string error_of(const webview::InvokeReply& reply) {
  return reply ? std::string("ok") : reply.error();
}

// "error: …" for a failure, "raw bytes" for a byte reply.
inline core::OrderedJson json_of(const webview::InvokeReply& reply) {
  if (!reply) return core::OrderedJson("error: " + reply.error());
  if (const auto* value = std::get_if<core::OrderedJson>(&*reply)) return *value;
  if (const auto* text = std::get_if<webview::JsonText>(&*reply))
    return core::parse_ordered_json(text->text).value();
  return core::OrderedJson("raw bytes");
}

}  // namespace ostrel::desktop::testing
