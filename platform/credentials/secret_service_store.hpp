#pragma once
// `SecretServiceStore`: the Linux system keychain. Items live in the default
// collection of the Secret Service (gnome-keyring, KWallet) as passwords with
// the attributes "service" and "account", so that
//   secret-tool lookup service <service> account <handle>
// finds what the keychain wrote and the desktop and native host see each
// other's items. Every call is bounded so a locked collection waiting on an
// unlock prompt cannot hang the caller.
#include <chrono>

#include "platform/credentials/secret_store.hpp"

namespace ostrel::credentials {

// Per backend call; a store (check, then write) stays under the callers'
// 30-second limits.
inline constexpr std::chrono::milliseconds kSecretServiceCallLimit{12'000};

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds call_limit = kSecretServiceCallLimit)
      : call_limit_(call_limit) {}

  core::Result<std::optional<Secret>, StoreFailure> read(const KeychainEntry& entry) const override;
  core::Status<StoreFailure> write(const KeychainEntry& entry,
                                   std::string_view secret) const override;
  core::Status<StoreFailure> erase(const KeychainEntry& entry) const override;

 private:
  std::chrono::milliseconds call_limit_;
};

}  // namespace ostrel::credentials
