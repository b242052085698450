#pragma once
// The UI's quick-command list, stored as one revisioned JSON document in the
// application-data directory. Writes are serialised in-process and guarded
// by the revision the caller last read, so concurrent editors cannot lose
// each other's updates silently. Failures are Chinese sentences the UI
// shows unchanged.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/guarded.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::quick_command_configuration {

inline constexpr std::string_view kFileName = "quick-commands-v2.json";
inline constexpr std::size_t kMaxFileBytes = 2 * 1024 * 1024;

namespace text {
inline constexpr std::string_view kDirUnavailable = "应用配置目录不可用";
inline constexpr std::string_view kReadFailed = "快捷指令配置读取失败";
inline constexpr std::string_view kFileUnusable = "快捷指令配置文件不可用";
inline constexpr std::string_view kCorrupt = "快捷指令配置损坏，原文件已保留";
inline constexpr std::string_view kBadFormat = "快捷指令配置格式错误";
inline constexpr std::string_view kBusy = "快捷指令配置忙碌";
inline constexpr std::string_view kStale = "配置已在另一处更新，请重启后重试";
inline constexpr std::string_view kBadRevision = "快捷指令配置修订错误";
inline constexpr std::string_view kEncodeFailed = "快捷指令配置编码失败";
inline constexpr std::string_view kTooLarge = "快捷指令配置过大";
inline constexpr std::string_view kWriteDirUnavailable = "快捷指令配置目录不可用";
inline constexpr std::string_view kWriteFailed = "快捷指令配置写入失败";
}  // namespace text

// The file's path in the application-data directory, or kDirUnavailable.
core::Result<std::filesystem::path> config_path(
    const std::optional<std::filesystem::path>& app_data_dir);

// {"revision": "<u64>", "value": ...}; {"revision":"0","value":null} when
// no file exists (nothing is created).
core::Result<core::Json> read(const std::filesystem::path& path);

// Replaces the document when `expected_revision` matches the stored one;
// returns the new revision text.
core::Result<std::string> write(const std::filesystem::path& path, const core::Json& value,
                                std::string_view expected_revision);

// The same under a caller's lock, so tests can leave one unusable without
// touching the process-wide WRITE_LOCK.
core::Result<std::string> write_with_lock(core::Guarded<int>& lock,
                                          const std::filesystem::path& path,
                                          const core::Json& value,
                                          std::string_view expected_revision);

}  // namespace ostrel::desktop::quick_command_configuration
