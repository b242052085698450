#pragma once
// The vault's half of the file-editor commit journal: small write-once JSON
// records, one "intent" and one "outcome" per operation,
//
//   .ostrel/file-editor-effects/{sha256(scope)}/{key}.{phase}.json
//
// where the scope is the document's stable id (for a creation: the
// operation id, which becomes the new document's id) and the key the
// operation's journal key: the SHA-256 of the canonical JSON text of its key
// object. Records hold canonical JSON of at most 64 KiB; a record is never
// replaced (writing an equal value again is a no-op, another value is
// refused) and never removed. Callers hold the vault's store lock.
//
// Every failure not named otherwise is write-failed "managed effect journal
// is unavailable or inconsistent" (managed_effects::invalid()).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/managed_effects.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
class DocumentStore;
class VaultScope;
}  // namespace ostrel::kb

namespace ostrel::kb::managed_effects {

inline constexpr std::string_view kEffectsRoot = ".ostrel/file-editor-effects";
inline constexpr std::size_t kRecordLimit = 65536;
inline constexpr std::size_t kScopeLimit = 512;

// 64 lower-case hexadecimal digits: SHA-256 of the canonical JSON text.
StoreResult<std::string> managed_effect_key(const core::Json& key_object);

// The record path of a registered document (not-found "no document carries
// this identity" first), of a creation (a version-4 UUID, hashed as
// written), and of any scope text of 1 to 512 bytes (reconciliation, which
// may meet documents deleted since).
StoreResult<std::string> effect_path(DocumentStore& store, std::string_view stable_id,
                                     std::string_view key, std::string_view phase);
StoreResult<std::string> creation_effect_path(std::string_view operation_id, std::string_view key,
                                              std::string_view phase);
StoreResult<std::string> recovery_effect_path(std::string_view scope, std::string_view key,
                                              std::string_view phase);

// None when the folder or file is missing.
StoreResult<std::optional<core::Json>> read_effect_rel(const VaultScope& scope,
                                                       std::string_view rel);
StoreStatus record_effect_rel(const VaultScope& scope, std::string_view rel,
                              const core::Json& value);

StoreResult<std::optional<core::Json>> read_managed_effect(DocumentStore& store,
                                                           std::string_view stable_id,
                                                           std::string_view key,
                                                           std::string_view phase);
StoreStatus record_managed_effect(DocumentStore& store, std::string_view stable_id,
                                  std::string_view key, std::string_view phase,
                                  const core::Json& value);
StoreResult<std::optional<core::Json>> read_creation_effect(DocumentStore& store,
                                                            std::string_view operation_id,
                                                            std::string_view key,
                                                            std::string_view phase);
StoreStatus record_creation_effect(DocumentStore& store, std::string_view operation_id,
                                   std::string_view key, std::string_view phase,
                                   const core::Json& value);
StoreResult<std::optional<core::Json>> read_recovery_effect(DocumentStore& store,
                                                            std::string_view scope,
                                                            std::string_view key,
                                                            std::string_view phase);

}  // namespace ostrel::kb::managed_effects
