#pragma once
// `SecretStore`: the platform's password storage as the keychain sees it:
// items keyed by (service, account) holding opaque bytes. One implementation
// per platform store; none of them ever puts a secret into a failure.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/credentials/secret.hpp"

namespace ostrel::credentials {

// One item's key: the store's service name and the handle as account.
struct KeychainEntry {
  std::string service;
  std::string account;
};

// Why the platform store failed; a description for diagnostics that never
// carries secret bytes. Callers outside this module only ever see
// "credential_unavailable".
struct StoreFailure {
  std::string detail;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's bytes, or nullopt when there is no such item.
  virtual core::Result<std::optional<Secret>, StoreFailure> read(
      const KeychainEntry& entry) const = 0;
  // Creates the item or overwrites the bytes of an existing one.
  virtual core::Status<StoreFailure> write(const KeychainEntry& entry,
                                           std::string_view secret) const = 0;
  // Deletes the item; no such item is success.
  virtual core::Status<StoreFailure> erase(const KeychainEntry& entry) const = 0;
};

}  // namespace ostrel::credentials
