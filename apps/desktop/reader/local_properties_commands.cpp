// The content properties of local files open in the reader. Both commands
// answer the "main" window only and run on the blocking pool.
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_commands.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/knowledge-base/properties/property_actions.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kUnauthorized;

namespace wv = ostrel::webview;
namespace props = kb::properties;
using wv::CommandMode;
using Bridge = std::shared_ptr<ReaderBridge>;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kStorageUnavailable = "storage_unavailable";

auto bridge_param() { return wv::state<ReaderBridge>("ReaderBridge"); }

// Runs a command's body and turns its outcome into a reply: a failed Result passes its own code
// through, and any exception becomes "storage_unavailable", so no exception from the body leaves
// the handler.
template <class Body>
wv::CommandResult snapshot_reply(const wv::WebviewInfo& caller, Body&& body) {
  // The label is checked before the body runs, so a call from another window never reaches the
  // bridge.
  if (caller.label != kMainWindow) return wv::reply_failure(std::string(kUnauthorized));
  try {
    core::Result<std::string> snapshot = std::forward<Body>(body)();
    if (!snapshot) return wv::reply_failure(snapshot.error());
    // The snapshot is already JSON text, so it goes out as it is; encoding it again would give the
    // page a quoted string.
    return wv::reply_json_text(std::move(*snapshot));
  } catch (...) {
    return wv::reply_failure(std::string(kStorageUnavailable));
  }
}

}  // namespace

core::Status<> register_local_properties_commands(wv::CommandTable& table) {
  // If this add fails, the function returns its error here and the patch command is not
  // registered.
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_local_properties_read", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("stableId"), wv::text("sessionId")),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string stable_id,
         std::string session_id) {
        // Capturing by reference works because snapshot_reply calls the body before it returns,
        // while the handler's arguments still live.
        return snapshot_reply(caller,
                              [&] { return bridge->properties_snapshot(stable_id, session_id); });
      })));
  // The handler's parameters follow the order of wv::params, so a new one has to be added at the
  // same place in both lists.
  return table.add(wv::command(
      "knowledge_local_properties_patch", CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), wv::text("stableId"), wv::text("sessionId"),
                 wv::u64("expectedRevision"), wv::text("expectedSource"),
                 wv::record<props::PropertyAction>("action", props::decode_action)),
      [](const wv::WebviewInfo& caller, Bridge bridge, std::string stable_id,
         std::string session_id, std::uint64_t expected_revision, std::string expected_source,
         props::PropertyAction action) {
        return snapshot_reply(caller, [&] {
          // The action is moved into the std::any, so this body can run only once.
          return bridge->patch_local_properties(stable_id, session_id, expected_revision,
                                                expected_source, std::any(std::move(action)));
        });
      }));
}

}  // namespace ostrel::desktop
