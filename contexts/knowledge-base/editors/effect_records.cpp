/*
 * Stores small JSON records that are written once and never replaced, each in a file named by
 * scope, key and phase. The managed, creation and recovery functions differ in how they check the
 * scope; all build the path through path_of and then share read_effect_rel and record_effect_rel.
 * Recording first reads what is there, then writes a temporary file, syncs it, renames it into
 * place and syncs the folder. That order means a reader finds either no record or a whole one.
 */
#include "contexts/knowledge-base/editors/effect_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::managed_effects {
namespace {

// The key becomes part of a file name, so nothing but 64 hex digits may pass: no slash or dot can
// get in. Upper case is refused, which gives each key a single spelling.
bool lower_hex_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The scope is hashed, so its text never appears in the path and may hold any characters. A record
// lies at root, scope hash, then "<key>.intent.json" or "<key>.outcome.json". Equal scope texts
// share a folder, whichever of the three public path functions was used.
StoreResult<std::string> path_of(std::string_view scope, std::string_view key,
                                 std::string_view phase) {
  if (!lower_hex_key(key) || (phase != "intent" && phase != "outcome")) {
    return core::fail(invalid());
  }
  const std::string scope_hex = content_hash(scope).substr(7);
  return std::string(kEffectsRoot) + "/" + scope_hex + "/" + std::string(key) + "." +
         std::string(phase) + ".json";
}

}  // namespace

// Hashing the canonical text makes the key depend on the object's content and not on how it was
// written. The first seven characters of the hash text are cut off, as path_of does for the scope.
StoreResult<std::string> managed_effect_key(const core::Json& key_object) {
  auto text = core::canonical_json(key_object);
  if (!text) return core::fail(invalid());
  return content_hash(*text).substr(7);
}

StoreResult<std::string> effect_path(DocumentStore& store, std::string_view stable_id,
                                     std::string_view key, std::string_view phase) {
  // Asked before the path is built, so an unknown identity answers NotFound instead of looking
  // like a record that does not exist yet.
  if (!store.holds(stable_id)) {
    return core::fail(
        StoreError::make(StoreErrorCode::NotFound, "no document carries this identity"));
  }
  return path_of(stable_id, key, phase);
}

// The scope is the operation's own version 4 UUID, and no document identity is looked up.
StoreResult<std::string> creation_effect_path(std::string_view operation_id, std::string_view key,
                                              std::string_view phase) {
  if (!core::parse_uuid(operation_id, {.require_v4 = true})) return core::fail(invalid());
  return path_of(operation_id, key, phase);
}

// Accepts any non-empty scope within kScopeLimit without asking the store, so records stay
// reachable under an identity the store does not hold. Given a stable id, it yields the same path
// as effect_path.
StoreResult<std::string> recovery_effect_path(std::string_view scope, std::string_view key,
                                              std::string_view phase) {
  if (scope.empty() || scope.size() > kScopeLimit) return core::fail(invalid());
  return path_of(scope, key, phase);
}

// An empty optional means that the folder or the file is absent. Every other trouble is an error,
// so a damaged record is never taken for a missing one.
StoreResult<std::optional<core::Json>> read_effect_rel(const VaultScope& scope,
                                                       std::string_view rel) {
  auto parent = scope.descend_to_parent(rel, false);
  if (!parent) {
    if (parent.error().code() == StoreErrorCode::NotFound) return std::optional<core::Json>();
    return core::fail(std::move(parent).error());
  }
  // O_NONBLOCK keeps the open from hanging if the name belongs to a pipe without a writer.
  auto file = open_leaf_read_flags(parent->dir, parent->leaf, rel, O_NONBLOCK);
  if (!file) {
    if (file.error().code() == StoreErrorCode::NotFound) return std::optional<core::Json>();
    return core::fail(std::move(file).error());
  }
  std::vector<std::uint8_t> bytes;
  if (!read_fd_bounded(file->get(), kRecordLimit, bytes) || bytes.size() > kRecordLimit) {
    return core::fail(invalid());
  }
  auto value =
      core::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return core::fail(invalid());
  return std::optional<core::Json>(std::move(*value));
}

// Repeating a record with an equal value succeeds without writing; a different value is refused
// and the first one stays. `rel` must contain a slash, because the folder is taken from the part
// before the last one.
StoreStatus record_effect_rel(const VaultScope& scope, std::string_view rel,
                              const core::Json& value) {
  auto existing = OSTREL_TRY(read_effect_rel(scope, rel));
  if (existing) {
    if (*existing == value) return {};
    return core::fail(invalid());
  }
  auto text = core::canonical_json(value);
  // The limit is the one read_effect_rel applies, so whatever is written here can be read back.
  if (!text || text->size() > kRecordLimit) return core::fail(invalid());
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel, true));
  const std::string dir_rel(rel.substr(0, rel.rfind('/')));
  // What writers killed before their rename left here goes first.
  (void)reconcile_write_temporaries(parent.dir, dir_rel);
  // The temporary lies in the target's own folder, so the rename stays within one file system.
  // Process id and sequence number keep concurrent writers apart.
  const std::string temp = effect_temporary_name(::getpid(), next_write_sequence());
  const std::string temp_rel = dir_rel + "/" + temp;
  auto file = OSTREL_TRY(create_leaf_exclusive(parent.dir, temp, temp_rel));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()),
                                            text->size());
  if (!write_all(file.get(), bytes) || !full_sync(file.get())) {
    // Saved at once, since closing and unlinking may change errno, and a full disk is to be
    // reported as such.
    const int error_number = errno;
    file.reset();
    (void)unlink_leaf(parent.dir, temp, temp_rel);
    return core::fail(unless_disk_full(error_number, invalid()));
  }
  file.reset();
  // Another writer may have placed the record since the read at the top; the exclusive rename then
  // fails rather than overwrite it, and the temporary is removed.
  if (auto renamed = rename_exclusive(parent.dir, temp, parent.dir, parent.leaf, rel); !renamed) {
    (void)unlink_leaf(parent.dir, temp, temp_rel);
    return core::fail(std::move(renamed).error());
  }
  // The file's own sync does not cover its new name; the folder must be synced for the rename to
  // last. A failure here is returned although the record is already in place.
  return sync_dir(parent.dir, dir_rel);
}

StoreResult<std::optional<core::Json>> read_managed_effect(DocumentStore& store,
                                                           std::string_view stable_id,
                                                           std::string_view key,
                                                           std::string_view phase) {
  const auto rel = OSTREL_TRY(effect_path(store, stable_id, key, phase));
  return read_effect_rel(store.scope(), rel);
}

// The identity check in effect_path comes first, so nothing is written for a document the store
// does not hold.
StoreStatus record_managed_effect(DocumentStore& store, std::string_view stable_id,
                                  std::string_view key, std::string_view phase,
                                  const core::Json& value) {
  const auto rel = OSTREL_TRY(effect_path(store, stable_id, key, phase));
  return record_effect_rel(store.scope(), rel, value);
}

StoreResult<std::optional<core::Json>> read_creation_effect(DocumentStore& store,
                                                            std::string_view operation_id,
                                                            std::string_view key,
                                                            std::string_view phase) {
  const auto rel = OSTREL_TRY(creation_effect_path(operation_id, key, phase));
  return read_effect_rel(store.scope(), rel);
}

StoreStatus record_creation_effect(DocumentStore& store, std::string_view operation_id,
                                   std::string_view key, std::string_view phase,
                                   const core::Json& value) {
  const auto rel = OSTREL_TRY(creation_effect_path(operation_id, key, phase));
  return record_effect_rel(store.scope(), rel, value);
}

StoreResult<std::optional<core::Json>> read_recovery_effect(DocumentStore& store,
                                                            std::string_view scope,
                                                            std::string_view key,
                                                            std::string_view phase) {
  const auto rel = OSTREL_TRY(recovery_effect_path(scope, key, phase));
  return read_effect_rel(store.scope(), rel);
}

}  // namespace ostrel::kb::managed_effects
