#pragma once
// StoreError: the one error value of the knowledge base, from the file layer
// up. Its JSON text is what the UI receives, so field order and code texts
// are an interface.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"

namespace ostrel::kb {

enum class StoreErrorCode : std::uint8_t {
  VaultNotFound = 0,
  NotADirectory = 1,
  PathEscape = 2,
  PermissionDenied = 3,
  PersistFailed = 4,
  ConfigCorrupt = 5,
  IdentityConflict = 6,
  NotFound = 7,
  ReadFailed = 8,
  WriteFailed = 9,
  TrashFailed = 10,
  Protected = 11,
  TargetExists = 12,
  NotEmpty = 13,
  DecodeFailed = 14,
  Unsupported = 15,
  TooLarge = 16,
  TooMany = 17,
  Internal = 18,
};

inline constexpr std::size_t kStoreErrorCodeCount = 19;

std::string_view code_text(StoreErrorCode code);

inline constexpr std::string_view kAbsolutePathRefusal =
    "refusing to emit an absolute path in an error payload";

// True for "/..." and for a drive prefix such as "C:" (an ASCII letter, then ":").
bool absolute_like(std::string_view text);

class StoreError {
 public:
  // An error naming no path.
  static StoreError make(StoreErrorCode code, std::string_view message);
  // An error naming a vault-relative path; an absolute-like path is refused
  // and becomes an `internal` error without a path, so no payload leaks one.
  static StoreError with_path(StoreErrorCode code, std::string_view message, std::string_view path);

  StoreErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& path() const { return path_; }

  core::OrderedJson to_json() const;
  std::string to_json_text() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(StoreErrorCode code, std::string message, std::optional<std::string> path)
      : code_(code), message_(std::move(message)), path_(std::move(path)) {}

  StoreErrorCode code_;
  std::string message_;
  std::optional<std::string> path_;
};

}  // namespace ostrel::kb
