#pragma once
// The one remembered sign-in (e-mail address and password) in the keychain,
// bound to the account environment, API base and e-mail address it was saved
// for and valid for 30 days. Anything stored that is damaged, expired or
// implausible is deleted on the next read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/credentials/keychain.hpp"

namespace ostrel::desktop::accounts {

inline constexpr std::string_view kSavedPasswordHandle = "4fa52185-8a0a-469c-9a63-081d89dbd62e";
inline constexpr std::string_view kRememberedPasswordUnavailable =
    "remembered_password_unavailable";
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxPasswordBytes = 256;

struct SavedPassword {
  std::string id;
  std::string email;
  std::string password;  // wiped when released
  std::string environment;
  std::string api_base;
  std::uint64_t expires_at = 0;
  SavedPassword() = default;
  SavedPassword(const SavedPassword&) = default;
  SavedPassword(SavedPassword&&) noexcept = default;
  SavedPassword& operator=(const SavedPassword&) = default;
  SavedPassword& operator=(SavedPassword&&) noexcept = default;
  ~SavedPassword();
};

struct SavedPasswordScope {
  std::string_view environment;
  std::string_view api_base;
  std::string_view email;
  std::uint64_t now = 0;
};

// Trimmed of white space and lower-cased by the full Unicode rules.
std::string normalize_email(std::string_view email);

core::Result<std::optional<SavedPassword>> read_saved_password(
    const credentials::Keychain& keychain, const SavedPasswordScope& scope);
core::Status<std::string> save_password(const credentials::Keychain& keychain,
                                        const SavedPasswordScope& scope, std::string_view password);
core::Status<std::string> forget_password(const credentials::Keychain& keychain,
                                          const SavedPasswordScope& scope);
core::Result<SavedPassword> select_password(const credentials::Keychain& keychain,
                                            const SavedPasswordScope& scope, std::string_view id);

}  // namespace ostrel::desktop::accounts
