/*
 * Registers webview commands that echo a value, emit an event, return raw bytes or fail on
 * request, and writes queued open-path requests to a file. Registration adds the commands one
 * after another and hands back the first error. The file writer works only when the application
 * state holds an OpenPathInboxProbe, and otherwise returns without touching the disk.
 */
#include "apps/desktop/test_commands.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "apps/desktop/open_path_inbox.hpp"

namespace ostrel::desktop {

namespace wv = ostrel::webview;

core::Status<> register_test_commands(wv::CommandTable& table) {
  using core::OrderedJson;
  OSTREL_TRY_VOID(table.add(wv::command(
      "test_echo_sync", wv::CommandMode::sync, wv::params(wv::any_json("value")),
      [](core::Json value) { return wv::reply_json(OrderedJson(value)); })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "test_echo_async", wv::CommandMode::async,
      wv::params(wv::any_json("value"), wv::optional(wv::u64("delayMs"))),
      [](core::Json value, std::optional<std::uint64_t> delay) {
        if (delay) {
          // The sleep blocks the thread that runs the command. Taking the minimum first keeps a
          // huge unsigned delay out of the milliseconds conversion.
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(*delay, kTestDelayLimitMs)));
        }
        return wv::reply_json(OrderedJson(value));
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "test_emit_event", wv::CommandMode::sync,
      wv::params(wv::app(), wv::text("event"), wv::any_json("payload"), wv::optional(wv::text("target"))),
      [](const wv::AppHandle& app, std::string event, core::Json payload,
         std::optional<std::string> target) -> wv::CommandResult {
        // The test is whether a target was given, not what it holds, so an empty string still goes
        // to emit_to.
        auto sent = target ? app->emit_to(*target, event, OrderedJson(payload))
                           : app->emit(event, OrderedJson(payload));
        if (!sent) return wv::reply_failure(sent.error());
        return wv::reply_null();
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "test_raw_bytes", wv::CommandMode::async, wv::params(wv::byte_list("bytes")),
      [](wv::Bytes bytes) { return wv::reply_bytes(std::move(bytes)); })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "test_fail_with", wv::CommandMode::sync, wv::params(wv::text("failure")),
      [](std::string failure) { return wv::reply_failure(std::move(failure)); })));
  return {};
}

}  // namespace ostrel::desktop

namespace ostrel::desktop {

void write_open_path_inbox_probe(webview::Application& app, OpenPathInbox& inbox) {
  auto probe = app.state().try_get<OpenPathInboxProbe>();
  if (!probe) return;
  auto requests = inbox.snapshot();
  if (!requests) return;
  // Starting from an array makes an empty inbox come out as [] rather than null.
  core::OrderedJson doc = core::OrderedJson::array();
  for (const auto& request : *requests)
    doc.push_back({{"paths", request.paths}, {"origin", request.origin}});
  // Written beside and renamed over, so a reader never sees half a file.
  std::filesystem::path temp = probe->file;
  temp += ".tmp";
  {
    // The inner scope closes the stream before the rename, which Windows can refuse while the file
    // is open.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << doc.dump();
    if (!out) return;
  }
  std::error_code ignored;
  // The error_code overload does not throw, so a failed rename ends the call quietly.
  std::filesystem::rename(temp, probe->file, ignored);
}

}  // namespace ostrel::desktop
