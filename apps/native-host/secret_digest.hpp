#pragma once
// Secrets carried by requests ("credential.store") never reach the request
// journal, nor the digests kept in memory for repeats, in a form that checks
// a guess: the canonical request text holds, in place of a secret, its
// HMAC-SHA-256 under a key kept in the keychain, one key per journal file,
// made on first use. Replays and conflicts compare these texts as before.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/result.hpp"
#include "platform/credentials/secret.hpp"

namespace ostrel::native_host {

inline constexpr std::string_view kDigestKeyService = "com.ostrel.runvale.request-digest.v1";
inline constexpr std::size_t kDigestKeyBytes = 32;
inline constexpr std::string_view kSecretDigestPrefix = "hmac-sha256:";

// Where the key lives. Failures carry no detail: the caller answers
// "storage_unavailable".
class DigestKeyStore {
 public:
  virtual ~DigestKeyStore() = default;
  // The key stored under the handle, made and stored first when there is none.
  virtual core::Result<credentials::Secret, std::monostate> key(std::string_view handle) = 0;
};

class SecretDigest {
 public:
  SecretDigest(std::unique_ptr<DigestKeyStore> store, std::string key_handle);

  // "hmac-sha256:" and 64 lower-case hex digits. The key is fetched once and
  // kept for the life of the process.
  core::Result<std::string, std::monostate> digest(std::string_view secret);

 private:
  std::unique_ptr<DigestKeyStore> store_;
  std::string key_handle_;
  std::optional<credentials::Secret> key_;
};

// The key's handle for one journal file: a version 8 UUID made from the
// SHA-256 of the file's path, so every process on that file finds one key.
std::string digest_key_handle(std::string_view journal_path);

// A fresh key as text (hex of kDigestKeyBytes random bytes).
core::Result<credentials::Secret, std::monostate> new_digest_key();

}  // namespace ostrel::native_host
