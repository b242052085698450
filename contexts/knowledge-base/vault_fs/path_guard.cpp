#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "contexts/knowledge-base/vault_fs/path_leaf.hpp"

namespace ostrel::kb {
namespace {

constexpr std::string_view kAppPrivateDirName = ".ostrel";
constexpr std::string_view kPropertiesFileName = ".ostrel-properties.json";
// Under ".ostrel": ".ostrel/objectref-registry.json", its backup and
// ".ostrel/object-identity", each with everything beneath it.
constexpr std::array<std::string_view, 3> kIdentityReservedLeaves = {
    "objectref-registry.json",
    "objectref-registry.json.bak",
    "object-identity",
};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive_prefix(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

}  // namespace

bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

StoreError rejected(StoreErrorCode code, std::string_view message, std::string_view display_path) {
  std::string_view rest = display_path;
  if (has_drive_prefix(rest)) rest.remove_prefix(2);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  if (rest.empty()) return StoreError::make(code, message);
  return StoreError::with_path(code, message, rest);
}

namespace {

// The plain-name pieces of a relative path, each handed to `each`; the
// first refusal found is returned. One walk serves the callers that keep the
// pieces and those that only need them checked.
template <class Each>
StoreStatus walk_segments(std::string_view rel, Each&& each) {
  if (is_blank(rel) || rel.find('\0') != std::string_view::npos) {
    return core::fail(rejected(StoreErrorCode::Internal, kInvalidName, rel));
  }
  if (has_drive_prefix(rel))
    return core::fail(rejected(StoreErrorCode::PathEscape, kEscapesRoot, rel));
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view piece =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty pieces (leading, trailing, doubled slashes), "." and ".." are
    // not plain names.
    if (piece.empty() || piece == "." || piece == "..") {
      return core::fail(rejected(StoreErrorCode::PathEscape, kEscapesRoot, rel));
    }
    each(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// The pieces normalize_for_policy keeps, one at a time, without building
// its text: separators are "/" and "\\", empty pieces and "." dropped.
class PolicyPieces {
 public:
  explicit PolicyPieces(std::string_view path) : path_(path) {}

  std::optional<std::string_view> next() {
    while (start_ <= path_.size()) {
      // A plain scan: find_first_of would search the set once per byte.
      std::size_t end = start_;
      while (end < path_.size() && path_[end] != '/' && path_[end] != '\\') ++end;
      const std::string_view piece = path_.substr(start_, end - start_);
      start_ = end + 1;
      if (!piece.empty() && piece != ".") return piece;
    }
    return std::nullopt;
  }

 private:
  std::string_view path_;
  std::size_t start_ = 0;
};

// `piece` equals `lower` once its ASCII capitals are lowered, as
// normalize_for_policy lowers them.
bool policy_equal(std::string_view piece, std::string_view lower) {
  if (piece.size() != lower.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

}  // namespace

StoreResult<std::vector<std::string>> split_segments(std::string_view rel) {
  std::vector<std::string> segments;
  OSTREL_TRY_VOID(
      walk_segments(rel, [&](std::string_view piece) { segments.emplace_back(piece); }));
  return segments;
}

StoreResult<std::string_view> checked_leaf(std::string_view rel) {
  std::string_view last;
  OSTREL_TRY_VOID(walk_segments(rel, [&](std::string_view piece) { last = piece; }));
  return last;
}

StoreStatus validate_leaf_name(std::string_view name, std::string_view display_path) {
  if (is_blank(name) || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return core::fail(rejected(StoreErrorCode::Internal, kInvalidName, display_path));
  }
  return {};
}

StoreResult<std::vector<std::string>> assert_admissible_rel(std::string_view rel) {
  auto segments = OSTREL_TRY(split_segments(rel));
  for (const auto& segment : segments) OSTREL_TRY_VOID(validate_leaf_name(segment, rel));
  return segments;
}

std::string normalize_for_policy(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") {
      if (!out.empty()) out += '/';
      for (char c : piece) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    start = end + 1;
  }
  return out;
}

// Both checks run for every entry of every listing: they walk the pieces
// in place rather than building the normalized text. The reserved paths
// all lie in ".ostrel", one piece below it.
bool is_app_private(std::string_view path) {
  PolicyPieces pieces(path);
  const auto first = pieces.next();
  if (!first) return false;
  if (policy_equal(*first, kAppPrivateDirName)) return true;
  return policy_equal(*first, kPropertiesFileName) && !pieces.next();
}

bool is_identity_reserved(std::string_view path) {
  PolicyPieces pieces(path);
  const auto first = pieces.next();
  if (!first || !policy_equal(*first, kAppPrivateDirName)) return false;
  const auto second = pieces.next();
  if (!second) return false;
  for (std::string_view reserved : kIdentityReservedLeaves) {
    if (policy_equal(*second, reserved)) return true;
  }
  return false;
}

StoreResult<std::string> resolve_rel_target(std::string_view root, std::string_view rel) {
  const auto segments = OSTREL_TRY(assert_admissible_rel(rel));
  OSTREL_TRY_VOID(assert_public_target({rel}));
  std::string out(root);
  for (const auto& segment : segments) {
    if (out.empty() || out.back() != '/') out += '/';
    out += segment;
  }
  return out;
}

StoreStatus assert_public_target(std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    if (is_identity_reserved(path)) {
      return core::fail(rejected(StoreErrorCode::Protected, kIdentityReserved, path));
    }
    if (is_app_private(path)) {
      return core::fail(rejected(StoreErrorCode::Protected, kAppPrivate, path));
    }
  }
  return {};
}

}  // namespace ostrel::kb
