// The native host's link to the credential store: the system keychain for
// the credential worker, and the private pipe for "--credential-stdio".
#include "apps/native-host/credential_mode.hpp"

#include "platform/credentials/keychain.hpp"
#include "platform/credentials/private_pipe.hpp"

namespace ostrel::native_host {

namespace {

class KeychainCredentials final : public CredentialPort {
 public:
  KeychainCredentials()
      : keychain_(credentials::Keychain::system(std::string(kCredentialService))) {}

  core::Status<ErrorCode> store(std::string_view handle, std::string_view secret) override {
    return code_of(keychain_.store(handle, secret));
  }
  core::Status<ErrorCode> remove(std::string_view handle) override {
    return code_of(keychain_.remove(handle));
  }
  core::Result<bool, ErrorCode> inspect(std::string_view handle) override {
    auto held = keychain_.inspect(handle);
    if (!held) return core::fail(from_credentials(held.error()));
    return *held;
  }

 private:
  static core::Status<ErrorCode> code_of(const core::Status<credentials::CredentialError>& status) {
    if (!status) return core::fail(from_credentials(status.error()));
    return {};
  }
  credentials::Keychain keychain_;
};

// The key of the request digests, as a secret of its own keychain service.
class KeychainDigestKeys final : public DigestKeyStore {
 public:
  KeychainDigestKeys() : keychain_(credentials::Keychain::system(std::string(kDigestKeyService))) {}

  core::Result<credentials::Secret, std::monostate> key(std::string_view handle) override {
    // A second round covers another process storing the key in between.
    for (int round = 0; round < 2; ++round) {
      auto found = keychain_.with_optional_secret(
          handle, [](std::optional<std::string_view> text) -> std::optional<credentials::Secret> {
            if (!text) return std::nullopt;
            return credentials::Secret(*text);
          });
      if (!found) return core::fail(std::monostate{});
      if (*found) return std::move(**found);
      auto made = new_digest_key();
      if (!made) return core::fail(std::monostate{});
      auto stored = keychain_.store(handle, made->view());
      if (stored) return std::move(*made);
      if (stored.error() != credentials::CredentialError::command_conflict) {
        return core::fail(std::monostate{});
      }
    }
    return core::fail(std::monostate{});
  }

 private:
  credentials::Keychain keychain_;
};

}  // namespace

std::unique_ptr<DigestKeyStore> system_digest_keys() {
  return std::make_unique<KeychainDigestKeys>();
}

bool serve_credential_stdio(int input_fd, int output_fd) {
  // The whole mode: SIGPIPE ignored and library logging silenced, so nothing
  // about the request can reach standard error.
  return credentials::run_credential_stdio(input_fd, output_fd) == 0;
}

std::unique_ptr<CredentialPort> system_credential_port() {
  return std::make_unique<KeychainCredentials>();
}

}  // namespace ostrel::native_host
