/*
 * Finds the MIME type for a path from its file extension, by a linear search of a fixed table with
 * a default for the rest.
 */
#include "apps/desktop/assets/asset_mime.hpp"

#include <array>
#include <string>
#include <utility>

namespace ostrel::desktop {
namespace {

// Keys are lowercase and without the dot, because the lookup lowercases the extension first.
// Adjust the array size with the rows: too small does not compile, too large leaves empty entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kMimeTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"icns", "image/icns"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"pfb", "application/x-font-type1"},
    {"bcmap", "application/octet-stream"},
    {"txt", "text/plain"},
    {"xml", "application/xml"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
}};

}  // namespace

std::string_view mime_type_for_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Only the last segment counts, so the dot in "/v1.2/readme" is not taken for an extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // No dot, or a trailing one as in "file.", gives the default.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kDefaultMimeType;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    // ASCII letters only, independent of locale: "LOGO.PNG" is looked up as "png".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, type] : kMimeTypes) {
    if (known == ext) return type;
  }
  return kDefaultMimeType;
}

}  // namespace ostrel::desktop
