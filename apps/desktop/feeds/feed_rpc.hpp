#pragma once
// feed_rpc: the UI's one command to the feed owner. It answers the "main"
// window only, bounds the input (1 MiB of compact JSON), opens and closes
// view sessions tied to the current owner binding, and runs every other
// method through FeedBridge::execute under a gate permit that lives until
// the method has returned. A method that changes feed data and succeeds is
// followed by "ostrel-feed-subscriptions-changed" and then
// "ostrel-feed-signals-changed" to the calling window.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "apps/desktop/feeds/feed_bridge.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::feeds {

inline constexpr std::size_t kFeedInputLimit = 1'048'576;
inline constexpr std::size_t kSessionLimit = 16;

inline constexpr std::string_view kWindowDenied = "feed_window_denied";
inline constexpr std::string_view kInputLimit = "feed_input_limit";
inline constexpr std::string_view kSessionInvalid = "feed_session_invalid";
inline constexpr std::string_view kSessionLimitReached = "feed_session_limit";

// Sends one event to the calling window.
using EmitToCaller = std::function<void(std::string_view event, const core::OrderedJson& payload)>;

// The command's body for a call from `window_label`; a failure is its reply
// text.
Reply feed_rpc(FeedBridge& bridge, std::string_view window_label, const std::string& method,
               const Json& input, const EmitToCaller& emit);

// "feed_rpc", and with test commands "test_feed_scheduler_tick".
core::Status<> register_feed_commands(webview::CommandTable& table, bool test_commands);

}  // namespace ostrel::desktop::feeds
