/*
 * Reads one asset that lies beside an HTML document and returns its bytes, media type and revision
 * hint. The document's directory is bound first and the document compared with the size and time
 * the caller expects; only then is the locator turned into a plain relative path and its extension
 * looked up. The asset is opened from the bound directory and read under a size limit, with its
 * file stamp compared before and after. A last check of the document ends the read, so a result is
 * returned only if both files still match.
 */
#include "apps/desktop/reader/reader_preview_asset.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/reader/file_identity.hpp"
#include "platform/core/checked_open.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_bytes.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "preview asset is outside the authorized type or scope";
constexpr std::string_view kSourceChanged = "preview source changed";
constexpr std::string_view kTooLarge = "preview asset exceeds 2 MB";
constexpr std::string_view kChangedDuringRead = "preview source or asset changed during read";

// Without an argument the general message is used, so a bad locator, an unlisted type and a file
// that cannot be opened look the same to the caller.
std::unexpected<std::string> refuse(std::string_view message = kOutside) {
  return core::fail(std::string(message));
}

struct MimeRow {
  std::string_view extension;
  std::string_view mime;
};
// This is also the list of permitted types, since an extension without a row is refused.
// Extensions are lower case without the dot, and the array size must follow the number of rows:
// too small does not compile, too large leaves empty rows.
constexpr std::array<MimeRow, 15> kMimeTypes = {{
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

std::optional<std::string_view> mime_of(std::string_view rel) {
  const auto extension = reader::path_extension(fs::path(std::string(rel)));
  if (!extension) return std::nullopt;
  // The table is compared in lower case, so "LOGO.PNG" is found under "png" and gives image/png.
  const std::string lower = reader::ascii_lower(*extension);
  for (const auto& row : kMimeTypes)
    if (row.extension == lower) return row.mime;
  return std::nullopt;
}

// The locator as a relative path inside the document's directory.
core::Result<std::string> resolve_locator(std::string_view locator) {
  if (locator.empty() || locator.size() > kPreviewLocatorLimit) return refuse();
  // The length 3 is given because the literal begins with a NUL, which would otherwise end the set
  // at once. Refusing the colon keeps out locators with a scheme, such as "data:".
  if (locator.find_first_of(std::string_view("\0:\\", 3)) != std::string_view::npos ||
      locator.starts_with('/'))
    return refuse();
  // The query and fragment are cut before decoding, so an escaped "%23" stays part of the name:
  // "a%23b.png?v=2" becomes "a%23b.png" and then "a#b.png".
  locator = locator.substr(0, locator.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < locator.size(); ++i) {
    if (locator[i] != '%') {
      decoded.push_back(locator[i]);
      continue;
    }
    // Two digits must follow the percent sign. "%4" is refused (0 + 2 >= 2), while "%41" gives 4 *
    // 16 + 1 = 65, the letter A.
    if (i + 2 >= locator.size()) return refuse();
    const int high = core::hex_value(locator[i + 1]);
    const int low = core::hex_value(locator[i + 2]);
    if (high < 0 || low < 0) return refuse();
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked again after decoding, because "%2F" and "%00" can produce a leading slash or a NUL
  // that the raw text did not show.
  if (!core::is_valid_utf8(decoded) || decoded.starts_with('/') ||
      decoded.find('\0') != std::string::npos)
    return refuse();
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string segment = decoded.substr(start, end - start);
    // Parent steps are resolved on the text alone: "img/../css/a.css" becomes "css/a.css", while
    // "../a.css" has nothing to pop and is refused.
    if (segment == "..") {
      if (segments.empty()) return refuse();
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  // Nothing is left for a locator such as "." or "#top", which names no file.
  if (segments.empty()) return refuse();
  std::string rel;
  for (const auto& segment : segments) rel += (rel.empty() ? "" : "/") + segment;
  if (!kb::assert_admissible_rel(rel) || !kb::assert_public_target({rel})) return refuse();
  return rel;
}

// Device and inode say which file it is, size and modification time whether it has changed; two
// stamps are equal only if all four agree.
struct Stamp {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto modified = reader::modified_ms(st);
  if (!modified) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_size), *modified, st.st_dev, st.st_ino};
}

// The HTML document, opened in its directory without following a link.
core::Status<> check_document(const kb::VaultScope& scope, const std::string& leaf,
                              std::uint64_t size, std::uint64_t modified_ms,
                              const struct stat& dir_before) {
  auto file = core::open_regular_at(scope.root().get(), leaf, {.non_blocking = true});
  if (!file) return refuse(kSourceChanged);
  auto stamp = stamp_of(file->get());
  // Both values must match, so a document rewritten at the same length but with a new time is
  // refused.
  if (!stamp || stamp->size != size || stamp->modified_ms != modified_ms)
    return refuse(kSourceChanged);
  struct stat dir_now {};
  if (::fstat(scope.root().get(), &dir_now) != 0 || dir_now.st_dev != dir_before.st_dev ||
      dir_now.st_ino != dir_before.st_ino)
    return refuse(kSourceChanged);
  return {};
}

}  // namespace

std::string PreviewAsset::to_json_text() const {
  std::string out = "{\"bytes\":";
  // The bytes are appended straight to the text instead of first becoming JSON values; the two
  // strings go through OrderedJson for quoting and escaping.
  core::append_json_byte_array(out, bytes);
  out += ",\"mime\":";
  out += core::OrderedJson(mime).dump();
  out += ",\"revisionHint\":";
  out += core::OrderedJson(revision_hint).dump();
  out += "}";
  return out;
}

core::Result<PreviewAsset> read_local_html_asset(const fs::path& html, std::uint64_t expected_size,
                                                 std::uint64_t expected_modified_ms,
                                                 std::string_view locator) {
  const std::string name = html.filename().string();
  const auto extension = reader::path_extension(html);
  if (!core::is_valid_utf8(html.native()) || !extension ||
      (reader::ascii_lower(*extension) != "html" && reader::ascii_lower(*extension) != "htm") ||
      !html.has_parent_path() || html.parent_path() == html)
    return refuse();
  auto scope = kb::VaultScope::bind(html.parent_path().string());
  if (!scope) return refuse();
  struct stat dir_before {};
  if (::fstat(scope->root().get(), &dir_before) != 0) return refuse();
  // Comes before the locator is looked at, so a changed document is reported as such even when the
  // locator is also bad.
  OSTREL_TRY_VOID(check_document(*scope, name, expected_size, expected_modified_ms, dir_before));
  const std::string rel = OSTREL_TRY(resolve_locator(locator));
  const auto mime = mime_of(rel);
  if (!mime) return refuse();
  auto parent = scope->descend_to_parent(rel, false);
  if (!parent) return refuse();
  auto file = core::open_regular_at(parent->dir.get(), parent->leaf, {.non_blocking = true});
  if (!file) return refuse();
  const auto before = stamp_of(file->get());
  if (!before) return refuse();
  // The limit itself is allowed: 2097152 bytes pass, 2097153 do not.
  if (before->size > kPreviewAssetLimit) return refuse(kTooLarge);
  // The spare byte reveals growth: a file stamped at 10 bytes gets a buffer of 11, and if 11
  // arrive the count no longer matches. An empty file reads 0 bytes and passes.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(before->size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  const auto after = stamp_of(file->get());
  if (!after || *after != *before || got != before->size) return refuse(kChangedDuringRead);
  // The document may have been replaced while the asset was read, so it is checked once more
  // before the bytes are handed out.
  OSTREL_TRY_VOID(check_document(*scope, name, expected_size, expected_modified_ms, dir_before));
  return PreviewAsset{std::move(bytes), std::string(*mime),
                      reader::revision_hint(before->size, before->modified_ms)};
}

}  // namespace ostrel::desktop
