#pragma once
// The main window's session for the next start: the tabs each vault had
// open, the workspace shown and where each note was scrolled. The page says
// what the record holds; this side keeps it as one small file of the
// application-data folder, "window-session.json" ({"version":1,"session":
// {…}}), replaced atomically. A missing, damaged or unknown file reads as no
// session, so the window starts fresh instead of failing.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::window_session {

inline constexpr std::string_view kFileName = "window-session.json";
inline constexpr std::size_t kMaxFileBytes = 256 * 1024;
inline constexpr int kVersion = 1;

namespace text {
inline constexpr std::string_view kNotAnObject =
    "窗口状态不是一个对象，没有保存。请重新启动程序后再试。";
inline constexpr std::string_view kTooLarge = "窗口状态太大，没有保存。请关闭一些标签页后再试。";
inline constexpr std::string_view kWriteFailed =
    "无法保存窗口状态：应用数据文件夹不可写。请检查磁盘空间和文件夹权限。";
}  // namespace text

// The session last written, or null when there is none to take.
core::Json read(const std::filesystem::path& app_data_dir);

// Keeps `session` (an object) for the next start; a failure is a sentence.
core::Status<> write(const std::filesystem::path& app_data_dir, const core::Json& session);

}  // namespace ostrel::desktop::window_session
