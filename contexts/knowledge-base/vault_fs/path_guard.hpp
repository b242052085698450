#pragma once
// Which vault-relative paths the store accepts, and which parts of a vault
// (app-private data, identity-reserved files) in-app operations may not
// touch. Pure functions of their text; nothing here touches the disk.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "platform/core/result.hpp"

namespace ostrel::kb {

template <class T>
using StoreResult = core::Result<T, StoreError>;
using StoreStatus = core::Status<StoreError>;

inline constexpr std::string_view kInvalidName = "invalid or reserved name";
inline constexpr std::string_view kEscapesRoot = "resolved path escapes the vault root";
inline constexpr std::string_view kIdentityReserved = "identity-reserved-path";
inline constexpr std::string_view kAppPrivate =
    "app-private data (.ostrel) is not writable in-app; remove it from the file manager";

// The constructor of every refusal that names a target: the caller's text is
// made vault-relative (drive prefix and leading separators dropped) first.
StoreError rejected(StoreErrorCode code, std::string_view message, std::string_view display_path);

StoreResult<std::vector<std::string>> split_segments(std::string_view rel);
StoreStatus validate_leaf_name(std::string_view name, std::string_view display_path);
StoreResult<std::vector<std::string>> assert_admissible_rel(std::string_view rel);

std::string normalize_for_policy(std::string_view path);
bool is_app_private(std::string_view path);
bool is_identity_reserved(std::string_view path);

StoreResult<std::string> resolve_rel_target(std::string_view root, std::string_view rel);

StoreStatus assert_public_target(std::span<const std::string_view> paths);
inline StoreStatus assert_public_target(std::initializer_list<std::string_view> paths) {
  return assert_public_target(std::span<const std::string_view>(paths.begin(), paths.size()));
}

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace ostrel::kb
