// Interim binding of the store port; replaced by the file layer's error and
// path-policy modules when they are joined.
#include "contexts/knowledge-base/identity/store_port.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ostrel::kb::port {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Ill-formed UTF-8 counts as not blank, so such text is left to the caller's other checks; empty
// text counts as blank.
bool blank_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, text.size(), c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Gives one spelling for comparison only: backslashes become slashes, empty and "." pieces drop
// out, and ASCII letters alone are lowercased. For example ".\.Ostrel//Log/" becomes
// ".ostrel/log".
std::string normalize_for_policy(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  std::string spaced(path);
  for (char& c : spaced) {
    if (c == '\\') c = '/';
  }
  std::string_view text = spaced;
  // The bound includes the size itself: after a trailing slash one last empty piece is read and
  // dropped, then start passes the end and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece != ".") {
      if (!out.empty()) out.push_back('/');
      for (char c : piece) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    start = end + 1;
  }
  return out;
}

// The slash test keeps siblings apart: ".ostrel-properties.json" starts with ".ostrel", but its
// character at index 7 is '-', so it is not under that folder.
bool equals_or_under(std::string_view p, std::string_view root) {
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

}  // namespace

StoreError store_error(std::string_view code, std::string message) {
  return StoreError{std::string(code), std::move(message), std::nullopt};
}

// A drive letter and colon are enough, with or without a separator after them: "c:x" counts as
// absolute.
bool absolute_like(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '/') return true;
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

// Takes off one drive prefix and the leading separators, so "C:\notes\a.md" is reported as
// "notes\a.md".
StoreError rejected(std::string_view code, std::string message, std::string_view display_path) {
  std::string_view rest = display_path;
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') rest.remove_prefix(2);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  if (rest.empty()) return store_error(code, std::move(message));
  // The drive prefix is taken off once, so "C:/D:/x" still leaves "D:/x"; the caller's code and
  // message are then dropped for an internal error without a path.
  if (absolute_like(rest)) {
    return store_error(code::kInternal, "refusing to emit an absolute path in an error payload");
  }
  return StoreError{std::string(code), std::move(message), std::string(rest)};
}

core::OrderedJson to_json(const StoreError& error) {
  core::OrderedJson out = core::OrderedJson::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.path) out["path"] = *error.path;
  return out;
}

// The segments are views into `path`, so the text behind it must outlive them.
StoreResult<std::vector<std::string_view>> split_segments(std::string_view path) {
  constexpr std::string_view kInvalid = "invalid or reserved name";
  constexpr std::string_view kEscape = "resolved path escapes the vault root";
  if (path.empty() || blank_text(path) || path.find('\0') != std::string_view::npos) {
    return core::fail(rejected(code::kInternal, std::string(kInvalid), path));
  }
  // Tested apart from the segments, since "C:" has no slash and would otherwise pass as an
  // ordinary name.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    return core::fail(rejected(code::kPathEscape, std::string(kEscape), path));
  }
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    // An empty piece means a leading, doubled or trailing slash: "a/" gives "a", then "", and
    // fails.
    if (piece.empty() || piece == "." || piece == "..") {
      return core::fail(rejected(code::kPathEscape, std::string(kEscape), path));
    }
    segments.push_back(piece);
    if (end == path.size()) break;
    start = end + 1;
  }
  return segments;
}

bool is_app_private(std::string_view path) {
  const std::string p = normalize_for_policy(path);
  return equals_or_under(p, ".ostrel") || p == ".ostrel-properties.json";
}

// Each of these paths lies under ".ostrel", so whatever is reserved here is app-private as well.
bool is_identity_reserved(std::string_view path) {
  const std::string p = normalize_for_policy(path);
  return equals_or_under(p, ".ostrel/objectref-registry.json") ||
         equals_or_under(p, ".ostrel/objectref-registry.json.bak") ||
         equals_or_under(p, ".ostrel/object-identity");
}

}  // namespace ostrel::kb::port
