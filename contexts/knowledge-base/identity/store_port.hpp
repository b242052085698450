#pragma once
// The few pieces of the vault file layer that the identity registry and the
// vault registry need: the store error value and the path-policy tests. They
// are declared here as a narrow port so these modules build on their own; the
// file layer's `StoreError` and `path_guard` take their place when the two
// are joined (the definitions in store_port.cpp are the interim binding).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::kb::port {

// Error codes as the store writes them outside the process.
namespace code {
inline constexpr std::string_view kVaultNotFound = "vault-not-found";
inline constexpr std::string_view kNotADirectory = "not-a-directory";
inline constexpr std::string_view kPathEscape = "path-escape";
inline constexpr std::string_view kPermissionDenied = "permission-denied";
inline constexpr std::string_view kPersistFailed = "persist-failed";
inline constexpr std::string_view kConfigCorrupt = "config-corrupt";
inline constexpr std::string_view kIdentityConflict = "identity-conflict";
inline constexpr std::string_view kNotFound = "not-found";
inline constexpr std::string_view kReadFailed = "read-failed";
inline constexpr std::string_view kWriteFailed = "write-failed";
inline constexpr std::string_view kProtected = "protected";
inline constexpr std::string_view kTargetExists = "target-exists";
inline constexpr std::string_view kInternal = "internal";
}  // namespace code

struct StoreError {
  std::string code;
  std::string message;
  std::optional<std::string> path;

  bool operator==(const StoreError&) const = default;
};

inline std::string_view code_of(const StoreError& e) { return e.code; }
inline std::string_view message_of(const StoreError& e) { return e.message; }
inline const std::optional<std::string>& path_of(const StoreError& e) { return e.path; }

template <class T>
using StoreResult = core::Result<T, StoreError>;
using StoreStatus = core::Status<StoreError>;

// An error without a path.
StoreError store_error(std::string_view code, std::string message);
// An error naming the target by its display path, made vault-relative.
StoreError rejected(std::string_view code, std::string message, std::string_view display_path);
// {"code":…,"message":…,"path":…} with "path" left out when absent.
core::OrderedJson to_json(const StoreError& error);

// Path policy.
StoreResult<std::vector<std::string_view>> split_segments(std::string_view path);
bool is_app_private(std::string_view path);
bool is_identity_reserved(std::string_view path);
bool absolute_like(std::string_view text);

inline constexpr std::string_view kIdentityReservedMessage = "identity-reserved-path";
inline constexpr std::string_view kAppPrivateMessage =
    "app-private data (.ostrel) is not writable in-app; remove it from the file manager";

}  // namespace ostrel::kb::port

namespace ostrel::kb {
namespace code = port::code;
using port::StoreError;
using port::StoreResult;
using port::StoreStatus;
using port::store_error;
}  // namespace ostrel::kb
