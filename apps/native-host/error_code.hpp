#pragma once
// The error codes the native host writes on its protocol, as one value type.
// Every check and worker outcome carries one of these; the text appears only
// when an error response is written.
#include <string_view>

#include "platform/credentials/keychain.hpp"
#include "platform/storage/database.hpp"

namespace ostrel::native_host {

enum class ErrorCode {
  unsupported_schema,
  protocol_error,
  unauthorized,
  protocol_conflict,
  probe_unsupported,
  discovery_unsupported,
  resource_limit,
  storage_unavailable,
  command_conflict,
  outcome_unknown,
  credential_unavailable,
  revision_conflict,
  provider_unavailable,
  // File tools, web search and egress.
  scope_denied,
  grant_expired,
  transport_unavailable,
  authentication_failed,
  endpoint_rejected,
  response_invalid,
  conversion_root_changed,
  conversion_path_denied,
  conversion_source_size,
  conversion_read_failed,
  conversion_output_size,
  conversion_write_failed,
  conversion_target_exists,
};

// "protocol_error", "resource_limit", ...
std::string_view code_text(ErrorCode code);

ErrorCode from_storage(storage::StorageError error);
ErrorCode from_credentials(credentials::CredentialError error);
// The engine's code for a code of the storage wire checks it calls
// (protocol_error and resource_limit; anything else is unavailable storage).
storage::StorageError to_storage(ErrorCode code);

}  // namespace ostrel::native_host
