/*
 * Translates the host's error codes into their protocol text, and to and from the error types of
 * the storage and credential libraries. The switches that list their enumerators without a default
 * let the compiler warn when a new one is left out, and the return after each switch covers a
 * value outside the list. Conversion towards storage keeps only two codes, so a code sent there
 * and back may come out different.
 */
#include "apps/native-host/error_code.hpp"

namespace ostrel::native_host {

// The views point at string literals and stay valid for the whole run. The texts go out on the
// protocol, so changing one changes what clients receive.
std::string_view code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::unsupported_schema: return "unsupported_schema";
    case ErrorCode::protocol_error: return "protocol_error";
    case ErrorCode::unauthorized: return "unauthorized";
    case ErrorCode::protocol_conflict: return "protocol_conflict";
    case ErrorCode::probe_unsupported: return "probe_unsupported";
    case ErrorCode::discovery_unsupported: return "discovery_unsupported";
    case ErrorCode::resource_limit: return "resource_limit";
    case ErrorCode::storage_unavailable: return "storage_unavailable";
    case ErrorCode::command_conflict: return "command_conflict";
    case ErrorCode::outcome_unknown: return "outcome_unknown";
    case ErrorCode::credential_unavailable: return "credential_unavailable";
    case ErrorCode::revision_conflict: return "revision_conflict";
    case ErrorCode::provider_unavailable: return "provider_unavailable";
    case ErrorCode::scope_denied: return "scope_denied";
    case ErrorCode::grant_expired: return "grant_expired";
    case ErrorCode::transport_unavailable: return "transport_unavailable";
    case ErrorCode::authentication_failed: return "authentication_failed";
    case ErrorCode::endpoint_rejected: return "endpoint_rejected";
    case ErrorCode::response_invalid: return "response_invalid";
    // From here on the texts are upper case, unlike those above, so they cannot be derived from
    // the enumerator names by one common rule.
    case ErrorCode::conversion_root_changed: return "CONVERSION_ROOT_CHANGED";
    case ErrorCode::conversion_path_denied: return "CONVERSION_PATH_DENIED";
    case ErrorCode::conversion_source_size: return "CONVERSION_SOURCE_SIZE";
    case ErrorCode::conversion_read_failed: return "CONVERSION_READ_FAILED";
    case ErrorCode::conversion_output_size: return "CONVERSION_OUTPUT_SIZE";
    case ErrorCode::conversion_write_failed: return "CONVERSION_WRITE_FAILED";
    case ErrorCode::conversion_target_exists: return "CONVERSION_TARGET_EXISTS";
  }
  return "protocol_error";
}

// Each storage error keeps its own name; a value outside the enumerators is reported as
// unavailable storage.
ErrorCode from_storage(storage::StorageError error) {
  using storage::StorageError;
  switch (error) {
    case StorageError::protocol_error: return ErrorCode::protocol_error;
    case StorageError::storage_unavailable: return ErrorCode::storage_unavailable;
    case StorageError::resource_limit: return ErrorCode::resource_limit;
    case StorageError::unsupported_schema: return ErrorCode::unsupported_schema;
    case StorageError::protocol_conflict: return ErrorCode::protocol_conflict;
    case StorageError::command_conflict: return ErrorCode::command_conflict;
    case StorageError::revision_conflict: return ErrorCode::revision_conflict;
  }
  return ErrorCode::storage_unavailable;
}

// Same scheme as from_storage, with credential_unavailable as the fallback.
ErrorCode from_credentials(credentials::CredentialError error) {
  using credentials::CredentialError;
  switch (error) {
    case CredentialError::protocol_error: return ErrorCode::protocol_error;
    case CredentialError::resource_limit: return ErrorCode::resource_limit;
    case CredentialError::command_conflict: return ErrorCode::command_conflict;
    case CredentialError::credential_unavailable: return ErrorCode::credential_unavailable;
  }
  return ErrorCode::credential_unavailable;
}

// Not the inverse of from_storage: revision_conflict comes out of that function unchanged, but
// given to this one it becomes storage_unavailable.
storage::StorageError to_storage(ErrorCode code) {
  switch (code) {
    case ErrorCode::protocol_error: return storage::StorageError::protocol_error;
    case ErrorCode::resource_limit: return storage::StorageError::resource_limit;
    // Because of this default, a newly added ErrorCode lands here without a compiler warning.
    default: return storage::StorageError::storage_unavailable;
  }
}

}  // namespace ostrel::native_host
