#pragma once
// The one place where the native host meets the credential store: the
// "--credential-stdio" one-shot mode, the store used by the credential
// worker of the service mode, and the key of the request digests.
#include <memory>

#include "apps/native-host/credential_port.hpp"
#include "apps/native-host/secret_digest.hpp"

namespace ostrel::native_host {

// Serves one private-pipe request: reads input_fd to its end, writes one
// answer line to output_fd. Returns false only when the answer could not be
// written (the entry ignores that).
bool serve_credential_stdio(int input_fd, int output_fd);

// The store on the system keychain for kCredentialService.
std::unique_ptr<CredentialPort> system_credential_port();

// The request digests' key on the system keychain, under kDigestKeyService.
std::unique_ptr<DigestKeyStore> system_digest_keys();

}  // namespace ostrel::native_host
