/*
 * Decides whether a file extension is one the reader opens, by looking it up in two fixed tables,
 * one for media and one for everything else. The input is bounded in length, lower-cased and then
 * compared whole, so "PDF" matches "pdf" while ".pdf" does not. New entries must be written in
 * lower case and stay within the length bound, or they can never match.
 */
#include "apps/desktop/reader/reader_supported_extension.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace ostrel::desktop {
namespace {

constexpr std::array<std::string_view, 11> kMediaExtensions = {
    "mp4", "m4v", "mov", "mp3", "wav", "m4a", "aac", "ogg", "webm", "flac", "opus"};

constexpr std::array<std::string_view, 52> kReaderExtensions = {
    "c",    "h",    "md",   "cc",   "go",   "js",   "kt",    "py",      "rb",   "rs",   "sh",
    "ts",   "zip",  "pdf",  "png",  "jpg",  "gif",  "svg",   "bmp",     "ico",  "csv",  "tsv",
    "htm",  "txt",  "log",  "rst",  "ini",  "cpp",  "css",   "hpp",     "jsx",  "lua",  "php",
    "sql",  "tsx",  "xml",  "yml",  "docx", "jpeg", "webp",  "tiff",    "xlsx", "xlsm", "pptx",
    "html", "java", "json", "scss", "toml", "yaml", "swift", "markdown"};

// Longer than every listed extension; longer input is refused unread.
constexpr std::size_t kMaxExtensionBytes = 16;

}  // namespace

bool reader_supported_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxExtensionBytes) return false;
  std::string lower(extension);
  // Only A to Z are changed, without the locale-dependent tolower, so bytes outside ASCII stay as
  // they are and simply match nothing.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // The lambda is generic because the two arrays differ in length and so in type.
  auto listed = [&](const auto& table) {
    return std::find(table.begin(), table.end(), lower) != table.end();
  };
  return listed(kMediaExtensions) || listed(kReaderExtensions);
}

}  // namespace ostrel::desktop
