#pragma once
// The media road: the "ostrel-media" scheme handler and the media commands
// ("knowledge_vault_pick_video", "knowledge_vault_open_video",
// "reader_open_media", "knowledge_vault_open_video_external",
// "knowledge_vault_release_video").
//
// `serve` answers GET and HEAD of "/{leaseId}" for the main webview alone:
// the source is opened and its revision compared again on every request;
// a small file is sent whole, anything else one range of at most 1 MiB;
// a changed source answers 409 until the UI leases it again.
#include <string>

#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/managed_state.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::string_view kMediaScheme = "ostrel-media";
inline constexpr std::uint64_t kWholeFileLimit = 1024 * 1024;

webview::SchemeResponse response(int status);
webview::SchemeResponse serve(webview::StateRegistry& state, const std::string& label,
                              const webview::SchemeRequest& request);

core::Status<> register_video_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
