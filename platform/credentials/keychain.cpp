/*
 * Checks handles and secrets, then passes reads, writes and deletions to a SecretStore backend
 * under one service name. Each operation gets its item from entry(), which refuses a malformed
 * handle and a missing backend. Backend failures all become credential_unavailable, and the
 * backend's own failure text is dropped. The templates in the header get their bytes through
 * read_secret and lend them to the caller's action as a view.
 */
#include "platform/credentials/keychain.hpp"

#include <utility>

#include "platform/core/text.hpp"
#include "platform/credentials/secret_service_store.hpp"

namespace ostrel::credentials {
namespace {

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Limits are in bytes, not characters: 8192 bytes pass, 8193 give resource_limit, and an empty
// secret is a protocol_error.
core::Status<CredentialError> check_secret(std::string_view secret) {
  if (secret.empty()) return core::fail(CredentialError::protocol_error);
  if (secret.size() > kMaxSecretBytes) return core::fail(CredentialError::resource_limit);
  return {};
}

}  // namespace

std::string_view error_code(CredentialError error) {
  switch (error) {
    case CredentialError::protocol_error: return "protocol_error";
    case CredentialError::resource_limit: return "resource_limit";
    case CredentialError::command_conflict: return "command_conflict";
    case CredentialError::credential_unavailable: return "credential_unavailable";
  }
  // Reached only by a value outside the enumeration, since the switch covers each named one.
  return "credential_unavailable";
}

// In 6ba7b810-9dad-11d1-80b4-00c04fd430c8 the hyphens fall at 8, 13, 18 and 23, the version at 14
// is '1' and the variant at 19 is '8', so it passes. The length test must come first, because the
// fixed indexes below rely on it.
bool valid_handle(std::string_view handle) {
  if (handle.size() != kHandleLength) return false;
  for (std::size_t i = 0; i < handle.size(); ++i) {
    const char c = handle[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!hex_digit(c)) {
      return false;
    }
  }
  const char version = handle[14];
  const char variant = handle[19];
  if (version < '1' || version > '8') return false;
  switch (variant) {
    case '8':
    case '9':
    case 'a':
    case 'b':
    case 'A':
    case 'B': return true;
    default: return false;
  }
}

Keychain::Keychain(std::string service, std::shared_ptr<const SecretStore> backend)
    : service_(std::move(service)), backend_(std::move(backend)) {}

Keychain Keychain::system(std::string service) {
  // Stateless: every call reaches the Secret Service afresh.
  static const auto backend = std::make_shared<const SecretServiceStore>();
  return Keychain(std::move(service), backend);
}

// The null backend is what entry() tests for, so the operations must call entry() before they use
// backend_.
Keychain Keychain::unavailable(std::string service) {
  return Keychain(std::move(service), nullptr);
}

core::Result<KeychainEntry, CredentialError> Keychain::entry(std::string_view handle) const {
  // The handle is judged before the backend, so a malformed one is a protocol_error even on an
  // unavailable keychain.
  if (!valid_handle(handle)) return core::fail(CredentialError::protocol_error);
  if (!backend_) return core::fail(CredentialError::credential_unavailable);
  // The account is the handle exactly as given: upper-case digits name
  // another item than their lower-case form.
  return KeychainEntry{service_, std::string(handle)};
}

core::Status<CredentialError> Keychain::store(std::string_view handle,
                                              std::string_view secret) const {
  // entry() repeats this test, but doing it here too puts the handle's error ahead of the
  // secret's: a bad handle with an oversized secret gives protocol_error, not resource_limit.
  if (!valid_handle(handle)) return core::fail(CredentialError::protocol_error);
  OSTREL_TRY_VOID(check_secret(secret));
  // A check followed by a write: two concurrent stores of one handle may
  // both pass the check, and the later write wins.
  const bool held = OSTREL_TRY(inspect(handle));
  if (held) return core::fail(CredentialError::command_conflict);
  const KeychainEntry item = OSTREL_TRY(entry(handle));
  if (!backend_->write(item, secret)) return core::fail(CredentialError::credential_unavailable);
  return {};
}

// Unlike store, this never looks at what is held, so it neither reports command_conflict nor fails
// because the old value cannot be read.
core::Status<CredentialError> Keychain::replace(std::string_view handle,
                                                std::string_view secret) const {
  if (!valid_handle(handle)) return core::fail(CredentialError::protocol_error);
  OSTREL_TRY_VOID(check_secret(secret));
  const KeychainEntry item = OSTREL_TRY(entry(handle));
  if (!backend_->write(item, secret)) return core::fail(CredentialError::credential_unavailable);
  return {};
}

core::Status<CredentialError> Keychain::remove(std::string_view handle) const {
  const KeychainEntry item = OSTREL_TRY(entry(handle));
  if (!backend_->erase(item)) return core::fail(CredentialError::credential_unavailable);
  return {};
}

// Reads the whole secret to learn whether one is there. A value that is not UTF-8 is a failure
// rather than true or false, so store stops there and leaves that value in place.
core::Result<bool, CredentialError> Keychain::inspect(std::string_view handle) const {
  const KeychainEntry item = OSTREL_TRY(entry(handle));
  auto read = backend_->read(item);
  if (!read) return core::fail(CredentialError::credential_unavailable);
  if (!read->has_value()) return false;
  // The bytes are released (and zeroed) when `read` goes out of scope.
  if (!core::is_valid_utf8((*read)->view()))
    return core::fail(CredentialError::credential_unavailable);
  return true;
}

// Backs both with_secret and with_optional_secret. Only an absent secret is treated differently,
// by the flag; a backend failure or invalid UTF-8 is an error for both.
core::Result<std::optional<Secret>, CredentialError> Keychain::read_secret(
    std::string_view handle, bool absent_is_failure) const {
  const KeychainEntry item = OSTREL_TRY(entry(handle));
  auto read = backend_->read(item);
  if (!read) return core::fail(CredentialError::credential_unavailable);
  if (!read->has_value()) {
    if (absent_is_failure) return core::fail(CredentialError::credential_unavailable);
    return std::optional<Secret>();
  }
  if (!core::is_valid_utf8((*read)->view()))
    return core::fail(CredentialError::credential_unavailable);
  // Moves the buffer out to the caller, which must keep it alive while its action uses the view.
  return std::move(*read);
}

}  // namespace ostrel::credentials
