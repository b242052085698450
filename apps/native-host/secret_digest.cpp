/*
 * Turns a secret into a prefixed HMAC-SHA-256 text, and makes the key text and the key's handle
 * used for that. SecretDigest asks its store for the key at the first digest and holds it in key_
 * for later calls. A failed fetch leaves key_ empty, so the next call asks the store again.
 * Failures come back without a reason.
 */
#include "apps/native-host/secret_digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <variant>

#include "platform/core/digest.hpp"

namespace ostrel::native_host {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

SecretDigest::SecretDigest(std::unique_ptr<DigestKeyStore> store, std::string key_handle)
    : store_(std::move(store)), key_handle_(std::move(key_handle)) {}

core::Result<std::string, std::monostate> SecretDigest::digest(std::string_view secret) {
  if (!key_) {
    if (!store_) return core::fail(std::monostate{});
    auto key = store_->key(key_handle_);
    // HMAC accepts an empty key, and such a digest would let a guess be checked without the key.
    if (!key || key->empty()) return core::fail(std::monostate{});
    key_ = std::move(*key);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key_->view().data(), static_cast<int>(key_->size()),
           reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), mac.data(),
           &length) == nullptr) {
    return core::fail(std::monostate{});
  }
  return std::string(kSecretDigestPrefix) +
         core::hex_lower(std::span<const std::uint8_t>(mac.data(), length));
}

std::string digest_key_handle(std::string_view journal_path) {
  std::string hex = core::digest(journal_path).value_or(std::string(64, '0'));
  hex[12] = '8';                                         // version 8: made by us
  // Keeps the digit's low two bits and sets the top two to 10: 'e' (14) gives 8 + 2, so 'a'.
  hex[16] = kHex[8 + (core::hex_value(hex[16]) & 0x3)];  // variant 10xx
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

core::Result<credentials::Secret, std::monostate> new_digest_key() {
  std::array<unsigned char, kDigestKeyBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return core::fail(std::monostate{});
  credentials::Secret key = credentials::Secret::with_capacity(2 * kDigestKeyBytes);
  bool ok = true;
  for (unsigned char b : bytes) {
    ok = ok && key.push_back(kHex[b >> 4]) && key.push_back(kHex[b & 0xF]);
  }
  // Runs even when a push_back failed, so the raw bytes are cleared on both ways out.
  credentials::wipe(bytes.data(), bytes.size());
  if (!ok) return core::fail(std::monostate{});
  return key;
}

}  // namespace ostrel::native_host
