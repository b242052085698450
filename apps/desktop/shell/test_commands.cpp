/*
 * Fills a command table with small probe commands, each pairing a name and a parameter list with a
 * lambda that turns the decoded arguments into a reply. The assembly enters through
 * install_test_commands, which checks its option, adds the UI driver's rows and then these. The
 * first add that fails ends the registration with its error, and nothing here takes back the rows
 * added before it.
 */
#include "apps/desktop/shell/test_commands.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "apps/desktop/shell/installation.hpp"
#include "apps/desktop/shell/ui_driver_commands.hpp"
#include "platform/webview/loopback_origin.hpp"

namespace ostrel::desktop {

namespace wv = ostrel::webview;

core::Status<> register_test_commands(wv::CommandTable& table) {
  using core::OrderedJson;
  OSTREL_TRY_VOID(table.add(
      wv::command("test_echo_sync", wv::CommandMode::sync, wv::params(wv::any_json("value")),
                  [](core::Json value) { return wv::reply_json(OrderedJson(value)); })));
  OSTREL_TRY_VOID(
      table.add(wv::command("test_echo_async", wv::CommandMode::async,
                            wv::params(wv::any_json("value"), wv::optional(wv::u64("delayMs"))),
                            [](core::Json value, std::optional<std::uint64_t> delay) {
                              // The sleep holds the thread that runs the command, so the request
                              // is capped: 400 waits 400 ms, 60000 waits 10000 ms, and an absent
                              // delay replies at once.
                              if (delay) {
                                std::this_thread::sleep_for(
                                    std::chrono::milliseconds(std::min(*delay, kTestDelayLimitMs)));
                              }
                              return wv::reply_json(OrderedJson(value));
                            })));
  OSTREL_TRY_VOID(table.add(
      wv::command("test_emit_event", wv::CommandMode::sync,
                  wv::params(wv::app(), wv::text("event"), wv::any_json("payload"),
                             wv::optional(wv::text("target"))),
                  [](const wv::AppHandle& app, std::string event, core::Json payload,
                     std::optional<std::string> target) -> wv::CommandResult {
                    // A target limits the event to that label, and an unknown label comes back as
                    // the command's failure. The event is sent before the reply is made.
                    auto sent = target ? app->emit_to(*target, event, OrderedJson(payload))
                                       : app->emit(event, OrderedJson(payload));
                    if (!sent) return wv::reply_failure(sent.error());
                    return wv::reply_null();
                  })));
  OSTREL_TRY_VOID(table.add(
      wv::command("test_raw_bytes", wv::CommandMode::async, wv::params(wv::byte_list("bytes")),
                  [](wv::Bytes bytes) { return wv::reply_bytes(std::move(bytes)); })));
  OSTREL_TRY_VOID(table.add(
      wv::command("test_fail_with", wv::CommandMode::sync, wv::params(wv::text("failure")),
                  [](std::string failure) { return wv::reply_failure(std::move(failure)); })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "test_loopback_origin", wv::CommandMode::sync, wv::params(wv::app()),
      [](const wv::AppHandle& app) -> wv::CommandResult {
        auto origin = app->state().try_get<wv::LoopbackOrigin>();
        if (!origin) return wv::reply_null();
        OrderedJson answers = OrderedJson::object();
        // JSON object keys are strings, so a status 200 counted three times becomes "200": 3.
        for (const auto& [status, count] : origin->answers())
          answers[std::to_string(status)] = count;
        return wv::reply_json(OrderedJson{{"port", origin->port()}, {"answers", answers}});
      })));
  return {};
}

core::Status<> install_test_commands(Installation& installation) {
  // Switched off counts as success, so assembly goes on with neither group of rows in the table.
  if (!installation.options.test_commands) return {};
  OSTREL_TRY_VOID(register_ui_driver_commands(installation.commands));
  return register_test_commands(installation.commands);
}

}  // namespace ostrel::desktop
