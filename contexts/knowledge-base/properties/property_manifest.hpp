#pragma once
// The vault's content-property manifest as the store touches it around its
// saves: the manifest lookup, the journalled text-and-manifest commit and
// the recovery of a commit interrupted half way.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/self_write_suppressor.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::properties {

inline constexpr std::string_view kManifestFile = ".ostrel-properties.json";
inline constexpr std::string_view kVaultScopeName = "vault";
inline constexpr std::string_view kJournalPath = ".ostrel/properties/transaction.json";
inline constexpr std::uint64_t kManifestBudget = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kJournalBudget = 64ull * 1024 * 1024;
inline constexpr std::string_view kLocalAuthor = "本机用户";
inline constexpr std::string_view kRecoveryPrefix = "PROPERTY_RECOVERY_REQUIRED: ";

// The manifest kept as its JSON value, so a save never drops members the
// store does not edit. Checked on load for the shape the store relies on.
struct PropertyManifest {
  core::OrderedJson value;

  static PropertyManifest empty(std::string_view scope_name);
  static StoreResult<PropertyManifest> from_bytes(std::string_view bytes,
                                                  std::string_view scope_name);
  std::uint64_t revision() const;
  // Compact encoding; over 8 MiB is refused.
  StoreResult<std::string> encoded() const;
};

struct LoadedManifest {
  PropertyManifest manifest;
  std::optional<std::string> bytes;  // as read; none when the file is absent
};

StoreResult<LoadedManifest> manifest_at(const VaultScope& scope, std::string_view file_name,
                                        std::string_view scope_name);

// Sets updatedBy/updatedAt of the entry (added empty when missing) and
// raises the revision by one.
void touch_entry(PropertyManifest& manifest, std::string_view stable_id, std::uint64_t now_ms);

// Writes `bytes` only while the file still holds `expected` (or, with none
// expected, does not exist).
StoreStatus commit_manifest(const VaultScope& scope, std::string_view rel_path,
                            const std::optional<std::string>& expected, std::string_view bytes);

// Content hash of the document's current text, by stable id.
using SourceHashOf = std::function<StoreResult<std::string>(std::string_view stable_id)>;

struct SourceChange {
  std::string_view stable_id;
  std::string_view old_source;
  std::string_view new_source;
  std::string_view before_hash;
};

// A text change and the manifest that follows it, committed in explicit
// steps: `begin` journals the change with the previous manifest bytes and
// syncs the journal; the caller then commits the text; on a conflict or an
// error there `abandon` clears the journal and leaves the manifest alone;
// once the text is in place `commit_manifest` writes the manifest and
// `finish` clears the journal. A transaction that stops between the steps
// (a crash, an error) keeps its journal for `recover_properties`.
class PropertyTransaction {
 public:
  // Refuses while an earlier journal awaits recovery, and when the journal
  // would be over its budget; nothing is written then.
  static StoreResult<PropertyTransaction> begin(const VaultScope& scope, const SourceChange& change,
                                                const std::optional<std::string>& previous_bytes,
                                                const PropertyManifest& updated);
  StoreStatus abandon();
  // Writes the manifest only while it still holds the previous bytes; a
  // failure is PROPERTY_PARTIAL_COMMIT (the text is in place, the journal
  // stays for recovery).
  StoreStatus commit_manifest();
  StoreStatus finish();

 private:
  PropertyTransaction(const VaultScope& scope, std::optional<std::string> previous,
                      std::string encoded)
      : scope_(&scope), previous_(std::move(previous)), encoded_(std::move(encoded)) {}

  const VaultScope* scope_;
  std::optional<std::string> previous_;
  std::string encoded_;
};

// Finishes or rolls back a transaction that stopped between its steps. The
// caller has checked the move fence.
StoreStatus recover_properties(const VaultScope& scope, const SourceHashOf& source_hash_of);

}  // namespace ostrel::kb::properties
