/*
 * Puts the agent bridge behind two asynchronous webview commands. A UI call is first admitted,
 * then forwarded through the bridge, and its result or error text becomes the command's reply.
 * Context publications take a side path: the forwarder calls back into this code, which looks up
 * the program's context owners through the app handle.
 */
#include "apps/desktop/agent/agent_commands.hpp"

#include "apps/desktop/agent/services/context_owner.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/command_params.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace wv = ostrel::webview;

wv::CommandResult answer(const Result<Json>& result) {
  if (!result) return wv::reply_failure(result.error());
  auto text = core::dump_compact(*result);
  // A result that cannot be written as JSON text is answered as an error, so the UI gets a reply
  // in this case too.
  if (!text) return wv::reply_failure(std::string("protocol_error"));
  return wv::reply_json_text(std::move(*text));
}

auto bridge_param() { return wv::state<Bridge>("Bridge"); }

}  // namespace

Result<std::string> check_context_source(const wv::AppHandle& app, const Json& publication) {
  // The handle is dereferenced on the next line, so an empty one has to be answered here.
  if (!app) return core::fail(std::string("host_unavailable"));
  return check_context_source(program_context_owners(*app), publication, std::nullopt);
}

core::Status<> register_agent_commands(wv::CommandTable& table) {
  return table.add(wv::command(
      "agent_rpc", wv::CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), bridge_param(), wv::text("method"),
                 wv::any_json("input")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::shared_ptr<Bridge> bridge,
         std::string method, Json input) {
        // Admission runs before the blocking exchange, so a refused call never takes a pending
        // slot in the bridge.
        if (auto admitted = admit_agent_rpc(*bridge, caller.label, method, input); !admitted)
          return wv::reply_failure(admitted.error());
        // The owner check and the exchange run unshown services' code paths as well as JSON
        // building; an exception from either becomes an ordinary failure reply.
        try {
          return answer(forward_agent_rpc(*bridge, method, input, [&app](const Json& publication) {
            return check_context_source(app, publication);
          }));
        } catch (...) {
          return wv::reply_failure(std::string("host_unavailable"));
        }
      }));
}

core::Status<> register_agent_test_commands(wv::CommandTable& table) {
  return table.add(
      wv::command("test_agent_exchange", wv::CommandMode::async,
                  wv::params(bridge_param(), wv::text("method"), wv::any_json("input")),
                  [](std::shared_ptr<Bridge> bridge, std::string method, Json input) {
                    // Goes straight to the bridge: no caller check, no call window, no rewriting
                    // of a context publication and no preview removal. It still waits for the
                    // handshake.
                    return answer(bridge->exchange(method, input, true));
                  }));
}

}  // namespace ostrel::desktop::agent
