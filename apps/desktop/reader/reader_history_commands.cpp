// The reading history and the open-intent bookkeeping: each command is one
// guarded call of the reader store, reached through the bridge.
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_commands.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/records_json.hpp"
#include "platform/webview/reply_buffers.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kUnauthorized;

namespace wv = ostrel::webview;
using wv::CommandMode;
using Bridge = std::shared_ptr<ReaderBridge>;

// Each handler below compares the caller's window label with this first and answers kUnauthorized
// on a mismatch, so a call from another window never reaches the store.
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kStorageUnavailable = "storage_unavailable";
constexpr std::string_view kNotUtf8 = "command reply is not valid UTF-8";

// Names the managed state entry that handlers receive as their shared Bridge. Its place in
// wv::params has to match the place of the Bridge argument in the handler, since arguments are
// matched by position.
auto bridge_param() { return wv::state<ReaderBridge>("ReaderBridge"); }

wv::CommandResult failure(std::string_view code) { return wv::reply_failure(std::string(code)); }

// For store calls with nothing to return: success becomes a null reply, and a failure carries the
// store's own error to the page unchanged.
wv::CommandResult null_or(const reader::ReaderStatus& status) {
  if (!status) return wv::reply_failure(status.error());
  return wv::reply_null();
}

// Turns the store's result type into core::Result through the implicit conversion in the return,
// value or error alike. The record parameters below need this form from their decoders.
template <class T>
core::Result<T> decoded(reader::ReaderResult<T> value) {
  return value;
}

}  // namespace

// Commands are added one at a time, and the first add that fails ends the function with its error,
// leaving the later ones unregistered. The last add's status is the function's own result.
core::Status<> register_reader_history_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "reader_history_list", CommandMode::async, wv::params(wv::window(), bridge_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge) -> wv::CommandResult {
        if (caller.label != kMainWindow) return failure(kUnauthorized);
        // Anything thrown while the rows are read or written is answered with a code here, so it
        // does not leave the handler.
        try {
          // Written row by row: a queue of thousands never becomes a value tree.
          core::JsonText out;
          // The rows are written into a buffer taken from the reply pool, which is later moved
          // into the reply instead of being copied.
          out.out = wv::take_reply_buffer();
          bool first = true;
          out.raw("[");
          // The callback runs once per entry and shares `first` and `out` by reference, which is
          // how the separator knows whether a row came before. With no entries it never runs and
          // the text ends up as "[]".
          auto listed = bridge->store().each_history_entry([&](const reader::ReadingQueueEntry& e) {
            out.separator(first);
            reader::write_json(out, e);
          });
          // A listing that fails midway leaves an unclosed array in the buffer, so this returns
          // before that text can be sent.
          if (!listed) return wv::reply_failure(listed.error());
          out.raw("]");
          // Checked once, after the last row, because the flag covers the whole text: one entry
          // that is not valid UTF-8 refuses the entire list rather than dropping a row.
          if (!out.ok) return failure(kNotUtf8);
          return wv::reply_json_text(std::move(out.out));
        } catch (...) {
          return failure(kStorageUnavailable);
        }
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("save_reader_history", CommandMode::sync,
                  wv::params(wv::window(), bridge_param(),
                             wv::record<reader::ReadingHistoryCommand>(
                                 "command",
                                 [](const core::Json& v) {
                                   // The JSON is decoded as part of the parameter, so the handler
                                   // body works only with a typed command.
                                   return decoded(reader::decode_reading_history_command(v));
                                 })),
                  [](const wv::WebviewInfo& caller, Bridge bridge,
                     reader::ReadingHistoryCommand command) -> wv::CommandResult {
                    if (caller.label != kMainWindow) return failure(kUnauthorized);
                    return null_or(bridge->store().save_history(command));
                  })));
  OSTREL_TRY_VOID(table.add(
      wv::command("update_reader_history_state", CommandMode::sync,
                  wv::params(wv::window(), bridge_param(),
                             wv::record<reader::ReadingHistoryStateCommand>(
                                 "command",
                                 [](const core::Json& v) {
                                   return decoded(reader::decode_reading_history_state_command(v));
                                 })),
                  [](const wv::WebviewInfo& caller, Bridge bridge,
                     reader::ReadingHistoryStateCommand command) -> wv::CommandResult {
                    if (caller.label != kMainWindow) return failure(kUnauthorized);
                    return null_or(bridge->store().update_history_state(command));
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "remove_reader_recent", CommandMode::sync,
      wv::params(wv::window(), bridge_param(), wv::text("stableId")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string stable_id) -> wv::CommandResult {
        if (caller.label != kMainWindow) return failure(kUnauthorized);
        return null_or(bridge->store().remove_recent(stable_id));
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "reader_open_intent_count", CommandMode::sync, wv::params(wv::window(), bridge_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge) -> wv::CommandResult {
        if (caller.label != kMainWindow) return failure(kUnauthorized);
        auto count = bridge->store().pending_intent_count();
        if (!count) return wv::reply_failure(count.error());
        // The count goes out as a bare JSON value, not wrapped in an object.
        return wv::reply_json(core::OrderedJson(*count));
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "complete_reader_open_intent", CommandMode::sync,
      wv::params(wv::window(), bridge_param(), wv::text("intentItemId")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string id) -> wv::CommandResult {
        if (caller.label != kMainWindow) return failure(kUnauthorized);
        return null_or(bridge->store().complete_intent(id));
      })));
  return table.add(wv::command(
      "fail_reader_open_intent", CommandMode::sync,
      wv::params(wv::window(), bridge_param(), wv::text("intentItemId"), wv::text("errorCode")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string id,
         std::string error_code) -> wv::CommandResult {
        if (caller.label != kMainWindow) return failure(kUnauthorized);
        // This is the same store call drain_open_intents makes when a file cannot be opened; here
        // the page supplies the error code, which is passed on as given.
        return null_or(bridge->store().fail_intent(id, error_code));
      }));
}

}  // namespace ostrel::desktop
