#pragma once
// `Keychain`: secrets under opaque handles in one service of the platform's
// password store, shared by the desktop and the native host. A secret never
// leaves as a return value: callers pass an action that sees it for the
// length of one call, after which its bytes are zeroed.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/result.hpp"
#include "platform/credentials/secret.hpp"
#include "platform/credentials/secret_store.hpp"

namespace ostrel::credentials {

// Service of every store of the native host.
inline constexpr std::string_view kRunvaleCredentialService = "com.ostrel.runvale.credentials.v1";
inline constexpr std::size_t kMaxSecretBytes = 8192;
inline constexpr std::size_t kHandleLength = 36;
// Selects the development store and names its file (an absolute path). Read
// only by Keychain::development; unset, it does not exist.
inline constexpr const char* kDevelopmentStoreVariable = "OSTREL_DEVELOPMENT_CREDENTIAL_STORE";

enum class CredentialError {
  protocol_error,
  resource_limit,
  command_conflict,
  credential_unavailable,
};

// The error code text: "protocol_error", "resource_limit", ...
std::string_view error_code(CredentialError error);

// Canonical UUID text: 36 bytes, hyphens at 8, 13, 18 and 23, hexadecimal
// digits of either case elsewhere, version 1 to 8, variant 8, 9, a or b.
bool valid_handle(std::string_view handle);

class Keychain {
 public:
  // The user's Secret Service keychain. Touches nothing until used.
  static Keychain system(std::string service);
  // The SQLite development store at the path in OSTREL_DEVELOPMENT_CREDENTIAL_STORE;
  // "credential_unavailable" when the variable is unset, empty or not an
  // absolute path. Never used by the programs themselves.
  static core::Result<Keychain, CredentialError> development(std::string service);
  // A store on which every operation answers "credential_unavailable" once
  // the handle and secret checks have passed.
  static Keychain unavailable(std::string service);

  const std::string& service() const { return service_; }

  core::Result<KeychainEntry, CredentialError> entry(std::string_view handle) const;
  // Stores a new secret; "command_conflict" when the handle already holds one.
  core::Status<CredentialError> store(std::string_view handle, std::string_view secret) const;
  // Stores a secret whether or not the handle holds one.
  core::Status<CredentialError> replace(std::string_view handle, std::string_view secret) const;
  // Deletes the secret; a handle holding nothing is success.
  core::Status<CredentialError> remove(std::string_view handle) const;
  // Whether the handle holds a secret (which is read and zeroed at once).
  core::Result<bool, CredentialError> inspect(std::string_view handle) const;

  // Runs `action(std::string_view secret)` and returns its result; a handle
  // without a secret is "credential_unavailable".
  template <class Action>
  auto with_secret(std::string_view handle, Action&& action) const
      -> core::Result<std::invoke_result_t<Action&, std::string_view>, CredentialError> {
    auto secret = read_secret(handle, /*absent_is_failure=*/true);
    if (!secret) return std::unexpected(secret.error());
    return run_action(action, secret->value().view());
  }

  // Runs `action(std::optional<std::string_view> secret)`, with nullopt when
  // the handle holds nothing.
  template <class Action>
  auto with_optional_secret(std::string_view handle, Action&& action) const
      -> core::Result<std::invoke_result_t<Action&, std::optional<std::string_view>>,
                      CredentialError> {
    auto secret = read_secret(handle, /*absent_is_failure=*/false);
    if (!secret) return std::unexpected(secret.error());
    std::optional<std::string_view> text;
    if (secret->has_value()) text = secret->value().view();
    return run_action(action, text);
  }

 private:
  Keychain(std::string service, std::shared_ptr<const SecretStore> backend);

  // The secret in a self-wiping buffer, or nullopt when the handle holds
  // nothing (only when absent is no failure).
  core::Result<std::optional<Secret>, CredentialError> read_secret(std::string_view handle,
                                                                   bool absent_is_failure) const;

  template <class Action, class Arg>
  static auto run_action(Action& action, Arg arg)
      -> core::Result<std::invoke_result_t<Action&, Arg>, CredentialError> {
    if constexpr (std::is_void_v<std::invoke_result_t<Action&, Arg>>) {
      std::invoke(action, arg);
      return {};
    } else {
      return std::invoke(action, arg);
    }
  }

  std::string service_;
  // Null for the unavailable state.
  std::shared_ptr<const SecretStore> backend_;
};

}  // namespace ostrel::credentials
