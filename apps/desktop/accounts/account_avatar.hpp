#pragma once
// Account pictures: picking a PNG or JPEG file of at most 2 MiB, and the
// three avatar operations of the native account command (own download,
// upload, an administrator's download of a given revision). Downloads come
// back as data URLs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/desktop/accounts/account_request.hpp"
#include "apps/desktop/accounts/account_session.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop::accounts {

inline constexpr std::size_t kMaxAvatarBytes = 2'097'152;
inline constexpr std::size_t kMaxAvatarBase64Bytes = 2'796'204;
inline constexpr std::string_view kInvalidAvatar = "invalid_avatar";
inline constexpr std::string_view kAvatarDialogTitle = "选择账户头像（PNG 或 JPEG，最大 2 MB）";

// {"data": Base64, "media_type"} of a regular file (no link followed), or
// "invalid_avatar".
core::Result<core::OrderedJson> read_picked_avatar(const std::filesystem::path& path);

// The dialog, then the file: the picked avatar, null when cancelled, or
// "invalid_avatar".
core::Result<core::OrderedJson> pick_avatar(webview::DialogService& dialogs);

bool is_avatar_operation(std::string_view operation);

// "avatar", "uploadAvatar" or "adminAvatar", with the session lock held.
core::Result<core::OrderedJson> avatar(std::string_view operation, const core::Json& params,
                                       State& state, AccountNative& native,
                                       const RuntimeConfig& configuration,
                                       const AccountClient& client, std::uint64_t generation);

}  // namespace ostrel::desktop::accounts
