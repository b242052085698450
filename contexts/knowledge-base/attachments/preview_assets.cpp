/*
 * Serves the scripts, styles, images and fonts that an HTML page names by relative locator. The
 * two entry points, one for vault documents and one for a page on the local disk, run the same
 * steps: check that the page is the expected version, resolve the locator against the page's
 * folder, pick a type from the resolved extension, read the bytes, then check the page again. The
 * bytes are handed out only when both page checks pass. No state is kept between calls.
 */
#include "contexts/knowledge-base/attachments/preview_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "contexts/knowledge-base/attachments/assets.hpp"
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::preview_assets {
namespace {

using Code = StoreErrorCode;

struct MimeRow {
  std::string_view extension;
  std::string_view mime;
};

// Extensions stand here in lower case because lookups compare them with the lowered result of
// extension_of. An extension without a row is refused, so this table is also the list of what may
// be served.
constexpr std::array<MimeRow, 15> kMimeTypes{{
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

// Looks at the last path segment alone, so a dot in a folder name does not count: "v1.2/readme"
// has no extension. A name whose only dot comes first, such as ".png", has none either.
std::optional<std::string> extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (!core::is_valid_utf8(name.substr(dot + 1))) return std::nullopt;
  return assets::lower_extension(name);
}

bool is_html(std::string_view path) {
  auto ext = extension_of(path);
  return ext && (*ext == "htm" || *ext == "html");
}

// No NUL, ":" or "\", and no leading "/".
bool plain_form(std::string_view text) {
  if (!text.empty() && text.front() == '/') return false;
  return text.find('\0') == std::string_view::npos && text.find(':') == std::string_view::npos &&
         text.find('\\') == std::string_view::npos;
}

// Gives -1 for a character that is no hex digit, which normalize turns into a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint64_t> modified_millis(const struct stat& st) {
  return timespec_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The file type is not
// checked here; callers do that with fstat on the handle they get back.
StoreResult<FileFd> open_in_scope(const VaultScope& scope, std::string_view rel) {
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel, false));
  return open_leaf_read_flags(parent.dir, parent.leaf, rel, O_NONBLOCK);
}

// Compares the page with the size and modification time the caller expects. It runs before and
// after the asset is read, so a page changed in between fails the second run. The status comes
// from an open handle, so type, size and time all describe one file.
StoreStatus check_local_source(const VaultScope& scope, std::string_view folder,
                               std::string_view name, std::uint64_t size,
                               std::uint64_t modified_ms) {
  auto file = OSTREL_TRY(open_in_scope(scope, name));
  struct stat st {};
  if (retried_fstat(file.get(), &st) != 0) return core::fail(denied());
  const auto ms = modified_millis(st);
  if (!ms) return core::fail(denied());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size ||
      *ms != modified_ms) {
    return core::fail(StoreError::make(Code::ReadFailed, "preview source changed"));
  }
  // The check above goes through the already bound scope and would not notice that the folder path
  // now leads elsewhere, so the path itself is compared with the scope's root too.
  if (!OSTREL_TRY(scope.is_same_root(folder))) {
    return core::fail(StoreError::make(Code::ReadFailed, "preview source changed"));
  }
  return {};
}

}  // namespace

core::OrderedJson PreviewAsset::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["bytes"] = bytes;
  out["mime"] = mime;
  out["revisionHint"] = revision_hint;
  return out;
}

// The one refusal shared by bad locators, unlisted types, non-regular files and failed status
// reads, so the caller cannot tell these apart by the error.
StoreError denied() {
  return StoreError::make(Code::PermissionDenied,
                          "preview asset is outside the authorized type or scope");
}

// The view given back points at literal text in kMimeTypes, so a PreviewAsset can hold it without
// owning it.
std::optional<std::string_view> mime(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  for (const auto& row : kMimeTypes) {
    if (row.extension == *ext) return row.mime;
  }
  return std::nullopt;
}

// Resolves a locator to a path relative to the scope root. For document "notes/a/page.html" and
// locator "../img/x%20y.png?v=1", the query is cut, the rest decodes to "../img/x y.png", the
// stack starts as notes, a, the ".." drops a, and the result is "notes/img/x y.png".
StoreResult<std::string> normalize(std::string_view document_path, std::string_view locator) {
  if (locator.empty() || locator.size() > kMaxLocatorBytes) return core::fail(denied());
  // Tests the whole locator, query and fragment included, so a ":" after the "?" is refused as
  // well.
  if (!plain_form(locator)) return core::fail(denied());
  // The cut comes before decoding, so an encoded "%3F" or "%23" stays part of the file name.
  const std::string_view part = locator.substr(0, locator.find_first_of("?#"));
  std::string decoded;
  decoded.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      decoded.push_back(part[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%2" the sign is at 1 and the size is 3, so it is
    // refused before part[i + 2] is read.
    if (i + 2 >= part.size()) return core::fail(denied());
    const int hi = hex_value(part[i + 1]);
    const int lo = hex_value(part[i + 2]);
    if (hi < 0 || lo < 0) return core::fail(denied());
    decoded.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Decoding can bring in what the first test kept out, such as "%2F" at the start, "%5C" or
  // "%00", so the form is tested again. Decoding happens once: "%252e" ends as the literal "%2e".
  if (!core::is_valid_utf8(decoded) || !plain_form(decoded)) return core::fail(denied());
  // Holds views into document_path and decoded; both must stay unchanged until joined is built.
  std::vector<std::string_view> stack;
  {
    std::string_view doc = document_path;
    std::size_t start = 0;
    while (true) {
      const auto slash = doc.find('/', start);
      if (slash == std::string_view::npos) break;
      // Pushes folders only. The document's own name has no slash after it and is left out.
      stack.push_back(doc.substr(start, slash - start));
      start = slash + 1;
    }
  }
  std::string_view rest = decoded;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto slash = rest.find('/', start);
    const std::string_view segment = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Segments are split after decoding, so "%2e%2e" climbs just like "..". Climbing above the
    // root is refused, not clamped: "page.html" with "../x.png" meets an empty stack.
    if (segment == "..") {
      if (stack.empty()) return core::fail(denied());
      stack.pop_back();
    } else if (!segment.empty() && segment != ".") {
      stack.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string joined;
  for (const auto& segment : stack) {
    if (!joined.empty()) joined.push_back('/');
    joined += segment;
  }
  // The vault's own path rules are applied to the joined path, since the locator alone does not
  // show where it ends up.
  OSTREL_TRY(assert_admissible_rel(joined));
  OSTREL_TRY_VOID(assert_public_target({std::string_view(joined)}));
  return joined;
}

StoreResult<PreviewAsset> read_asset(const VaultScope& scope, std::string_view asset_path,
                                     std::string_view mime_type) {
  auto file = OSTREL_TRY(open_in_scope(scope, asset_path));
  struct stat first {};
  if (retried_fstat(file.get(), &first) != 0) return core::fail(denied());
  if (!S_ISREG(first.st_mode)) return core::fail(denied());
  if (static_cast<std::uint64_t>(first.st_size) > kMaxAssetBytes)
    return core::fail(StoreError::make(Code::TooLarge, "preview asset exceeds 2 MB"));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  // Reads at most one byte past the limit. That extra byte shows that a file grew beyond 2 MiB
  // after the size check, without reading the rest of it.
  while (bytes.size() <= kMaxAssetBytes) {
    const auto want = std::min<std::uint64_t>(chunk.size(), kMaxAssetBytes + 1 - bytes.size());
    const ssize_t got = retry_eintr([&] { return ::read(file.get(), chunk.data(), want); });
    if (got < 0) return core::fail(StoreError::make(Code::ReadFailed, "preview asset read failed"));
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  struct stat second {};
  if (retried_fstat(file.get(), &second) != 0) return core::fail(denied());
  const auto t2 = modified_millis(second);
  const bool same_time = first.st_mtim.tv_sec == second.st_mtim.tv_sec &&
                         first.st_mtim.tv_nsec == second.st_mtim.tv_nsec;
  // Size and nanosecond time from before and after the read must agree, otherwise the bytes could
  // mix two states of the file.
  if (bytes.size() > kMaxAssetBytes || first.st_size != second.st_size || !same_time) {
    return core::fail(
        StoreError::make(Code::ReadFailed, "preview source or asset changed during read"));
  }
  if (!t2) return core::fail(denied());
  return PreviewAsset{std::move(bytes), hint_of(*t2, static_cast<std::uint64_t>(first.st_size)),
                      mime_type};
}

// Callers pass the source version they are showing. It is compared with the document's revision on
// both sides of the read, and a mismatch on either side gives ReadFailed instead of the bytes.
StoreResult<PreviewAsset> read_preview_asset(DocumentStore& store, std::string_view stable_id,
                                             std::string_view source_version,
                                             std::string_view locator) {
  std::string rel;
  const StoreStatus edited =
      store.edit_identity([&](identity::IdentityRegistry& registry) -> StoreStatus {
        // Copied into an owned string because rel is used after the callback has returned.
        rel = std::string(OSTREL_TRY(registry.require_rel(stable_id)));
        return {};
      });
  OSTREL_TRY_VOID(edited);
  if (!is_html(rel)) return core::fail(denied());
  if (OSTREL_TRY(store.document_revision(stable_id)) != source_version)
    return core::fail(StoreError::make(Code::ReadFailed, "preview source version changed"));
  const std::string path = OSTREL_TRY(normalize(rel, locator));
  const auto type = mime(path);
  if (!type) return core::fail(denied());
  auto asset = OSTREL_TRY(read_asset(store.scope(), path, *type));
  if (OSTREL_TRY(store.document_revision(stable_id)) != source_version)
    return core::fail(StoreError::make(Code::ReadFailed, "preview source changed during read"));
  return asset;
}

StoreResult<PreviewAsset> read_local_html_asset(std::string_view html_path,
                                                std::uint64_t expected_size,
                                                std::uint64_t expected_modified_ms,
                                                std::string_view locator) {
  const auto slash = html_path.rfind('/');
  if (slash == std::string_view::npos) return core::fail(denied());
  const std::string_view name = html_path.substr(slash + 1);
  // For "/page.html" the slash is at 0 and an empty folder would result, so the root "/" is named
  // outright.
  const std::string folder(slash == 0 ? std::string_view("/") : html_path.substr(0, slash));
  if (name.empty() || !core::is_valid_utf8(name) || !is_html(name)) return core::fail(denied());
  auto scope = OSTREL_TRY(VaultScope::bind(folder));
  OSTREL_TRY_VOID(check_local_source(scope, folder, name, expected_size, expected_modified_ms));
  // Passing the bare name leaves normalize with an empty starting stack, which makes the page's
  // own folder the boundary: a locator may go down into subfolders but not above it.
  const std::string path = OSTREL_TRY(normalize(name, locator));
  const auto type = mime(path);
  if (!type) return core::fail(denied());
  auto asset = OSTREL_TRY(read_asset(scope, path, *type));
  OSTREL_TRY_VOID(check_local_source(scope, folder, name, expected_size, expected_modified_ms));
  return asset;
}

}  // namespace ostrel::kb::preview_assets
