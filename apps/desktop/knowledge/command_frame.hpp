#pragma once
// The frame every vault command shares, so each command group can live in a
// module of its own: only the "main" webview may call; the body runs on the
// blocking pool (async rows) and answers a typed result, turned into the
// reply by an encoder; a store failure answers its compact JSON text, a host
// refusal its code alone; an exception out of the work (an allocation, an
// encoder) answers "knowledge_vault_host_unavailable".
#include <memory>
#include <optional>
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
  return webview::reply_failure(failure.host_refusal() ? std::string(failure.code_text())
                                                       : envelope(failure));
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

// A bridge command declared from its method and its typed parameters:
// `method(bridge, values...)` runs in the frame above and `encode` turns the
// answer into the reply. Context parameters (wv::app(), the caller again)
// may be declared too: they are handed on in their place.
template <class Method, class Encode, class... P>
webview::CommandSpec bridge_command_with(std::string name, Method method, Encode encode,
                                         P... declared) {
  return webview::command(
      std::move(name), webview::CommandMode::async,
      webview::params(webview::plain_window(), vaults_param(), std::move(declared)...),
      [method = std::move(method), encode = std::move(encode)](
          const webview::WebviewInfo& caller, const Vaults& vaults, const auto&... values) {
        return framed_with(
            caller, [&] { return method(*vaults, values...); }, encode);
      });
}

// The same, answering the answer's JSON form.
template <class Method, class... P>
webview::CommandSpec bridge_command(std::string name, Method method, P... declared) {
  return bridge_command_with(std::move(name), std::move(method), JsonReply{},
                             std::move(declared)...);
}

// A store command declared from its method and its typed parameters: the
// vault is named by "recentId", the parameters declared after it are handed
// to `method(store, values...)` on that vault's store, and `encode` turns the
// answer into the reply, all inside the frame above.
template <class Method, class Encode, class... P>
webview::CommandSpec store_command_with(std::string name, Method method, Encode encode,
                                        P... declared) {
  return webview::command(std::move(name), webview::CommandMode::async,
                          webview::params(webview::plain_window(), vaults_param(),
                                          webview::text("recentId"), std::move(declared)...),
                          [method = std::move(method), encode = std::move(encode)](
                              const webview::WebviewInfo& caller, const Vaults& vaults,
                              const std::string& recent_id, const auto&... values) {
                            return framed_with(
                                caller,
                                [&] {
                                  return vaults->with_store(recent_id, [&](auto& store) {
                                    return method(store, values...);
                                  });
                                },
                                encode);
                          });
}

// A document command declared the same way: the document is named by
// "stableId" and, optionally, its vault by "recentId"; `method(store,
// stable_id, values...)` runs on the store that holds it.
template <class Method, class Encode, class... P>
webview::CommandSpec held_command_with(std::string name, Method method, Encode encode,
                                       P... declared) {
  return webview::command(
      std::move(name), webview::CommandMode::async,
      webview::params(webview::plain_window(), vaults_param(), webview::text("stableId"),
                      webview::optional(webview::text("recentId")), std::move(declared)...),
      [method = std::move(method), encode = std::move(encode)](
          const webview::WebviewInfo& caller, const Vaults& vaults, const std::string& stable_id,
          const std::optional<std::string>& recent_id, const auto&... values) {
        return framed_with(
            caller,
            [&] {
              return vaults->with_store_holding(stable_id, recent_id, [&](auto& store) {
                return method(store, stable_id, values...);
              });
            },
            encode);
      });
}

// The same, answering the receipt's JSON form.
template <class Method, class... P>
webview::CommandSpec store_command(std::string name, Method method, P... declared) {
  return store_command_with(std::move(name), std::move(method), JsonReply{},
                            std::move(declared)...);
}

}  // namespace ostrel::desktop::knowledge
