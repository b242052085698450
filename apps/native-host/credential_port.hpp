#pragma once
// What the credential worker needs of the credential store. The system
// keychain implementation lives with the credential store; the native host
// reaches it only through this port (see credential_mode.hpp).
#include <string>
#include <string_view>

#include "apps/native-host/error_code.hpp"
#include "platform/core/result.hpp"

namespace ostrel::native_host {

inline constexpr std::string_view kCredentialService = "com.ostrel.runvale.credentials.v1";

// Every failure is one of the store's codes: protocol_error, resource_limit,
// command_conflict or credential_unavailable.
class CredentialPort {
 public:
  virtual ~CredentialPort() = default;
  // Stores a new secret; a handle that already holds one is "command_conflict".
  virtual core::Status<ErrorCode> store(std::string_view handle, std::string_view secret) = 0;
  // Removing a handle that holds nothing succeeds.
  virtual core::Status<ErrorCode> remove(std::string_view handle) = 0;
  // Whether the handle holds a secret; the secret is never returned.
  virtual core::Result<bool, ErrorCode> inspect(std::string_view handle) = 0;
};

}  // namespace ostrel::native_host
