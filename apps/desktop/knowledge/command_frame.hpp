#pragma once
// The frame every vault command shares, so each command group can live in a
// module of its own: only the "main" webview may call; the body runs on the
// blocking pool (async rows) and answers a typed result, turned into the
// reply by an encoder; a store failure answers its compact JSON text, a host
// refusal its code alone; an exception out of the work (an allocation, an
// encoder) answers "knowledge_vault_host_unavailable".
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "apps/desktop/knowledge/knowledge_commands.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop::knowledge {

using Vaults = std::shared_ptr<KnowledgeVaultBridge>;

// The command parameter that hands a body the managed vault bridge.
inline auto vaults_param() { return webview::state<KnowledgeVaultBridge>("KnowledgeVaultBridge"); }

inline webview::CommandResult failure_reply(const VaultFailure& failure) {
  return webview::reply_failure(failure.host_refusal ? failure.code : envelope(failure));
}
// A failure that is already its reply text.
inline webview::CommandResult failure_reply(std::string text) {
  return webview::reply_failure(std::move(text));
}

// Nothing answers null; a record answers its own JSON form.
struct JsonReply {
  webview::CommandResult operator()(std::monostate /*unused*/) const {
    return webview::reply_null();
  }
  template <class T>
  requires requires(const T& value) { value.to_json(); }
  webview::CommandResult operator()(const T& value) const {
    return webview::reply_json(value.to_json());
  }
};

template <class Body, class Encode>
webview::CommandResult framed_with(const webview::WebviewInfo& caller, Body&& body,
                                   Encode&& encode) {
  if (caller.label != "main") return webview::reply_failure(std::string(kUnauthorized));
  try {
    auto result = std::forward<Body>(body)();
    if (!result) return failure_reply(result.error());
    return std::forward<Encode>(encode)(*result);
  } catch (...) {
    return webview::reply_failure(std::string(kHostUnavailable));
  }
}

template <class Body>
webview::CommandResult framed_json(const webview::WebviewInfo& caller, Body&& body) {
  return framed_with(caller, std::forward<Body>(body), JsonReply{});
}

}  // namespace ostrel::desktop::knowledge
