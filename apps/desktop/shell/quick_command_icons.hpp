#pragma once
// Content-addressed store of quick-command pictures: a picked image is
// checked by its leading bytes, stored once under "<sha256>.<ext>" and
// handed back by that reference.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::quick_command_icons {

inline constexpr std::string_view kStoreDirName = "quick-command-icons";
inline constexpr std::size_t kMaxIconBytes = 1024 * 1024;
inline constexpr std::string_view kPickTitle = "选择快捷指令图标（PNG、JPEG、WebP，最大 1 MiB）";
inline constexpr std::string_view kPickFilterName = "图片";

namespace text {
inline constexpr std::string_view kAppDirUnavailable = "应用目录不可用";
inline constexpr std::string_view kStoreUnavailable = "图标目录不可用";
inline constexpr std::string_view kUnreadable = "图标文件无法读取";
inline constexpr std::string_view kNotRegular = "请选择普通图片文件。";
inline constexpr std::string_view kTooLarge = "图标图片不能超过 1 MiB。";
inline constexpr std::string_view kBadFormat = "仅支持 PNG、JPEG、WebP 图片；不支持 SVG。";
inline constexpr std::string_view kBadExtension = "仅支持 PNG、JPEG、WebP；不支持 SVG。";
inline constexpr std::string_view kMismatch = "图片格式与扩展名不一致。";
inline constexpr std::string_view kStoredCorrupt = "已保存的图标损坏";
inline constexpr std::string_view kSaveFailed = "图标保存失败";
inline constexpr std::string_view kBadReference = "图标引用无效";
inline constexpr std::string_view kContentCorrupt = "图标内容已损坏";
inline constexpr std::string_view kPickFailed = "图标选择失败";
inline constexpr std::string_view kReadFailed = "图标读取失败";
}  // namespace text

struct ImageFormat {
  std::string_view extension;  // "png", "jpg", "webp"
  std::string_view mime_type;
};

struct IconAsset {
  std::string ref;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  // {"ref", "mimeType", "bytes": [0..255, ...]} in that order.
  core::OrderedJson to_json() const;
};

// The store directory beside the configuration file, created if missing.
core::Result<std::filesystem::path> root(const std::filesystem::path& config_path);
core::Result<std::vector<std::uint8_t>> bounded_read(const std::filesystem::path& path);
core::Result<ImageFormat> format(std::span<const std::uint8_t> bytes);
core::Result<IconAsset> asset(std::span<const std::uint8_t> bytes);
core::Result<IconAsset> persist(const std::filesystem::path& directory,
                                std::span<const std::uint8_t> bytes);

// The pick command after the dialog: nullopt (cancelled) stays nullopt.
core::Result<std::optional<IconAsset>> store_picked(
    const std::filesystem::path& directory, const std::optional<std::filesystem::path>& choice);
// The read command's work for one reference.
core::Result<IconAsset> read_reference(const std::filesystem::path& directory,
                                       std::string_view reference);

}  // namespace ostrel::desktop::quick_command_icons
