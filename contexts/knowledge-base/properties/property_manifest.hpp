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

// The text save inside the journalled commit.
using CommitText = std::function<StoreResult<WriteOutcome>()>;
// Content hash of the document's current text, by stable id.
using SourceHashOf = std::function<StoreResult<std::string>(std::string_view stable_id)>;

struct SourceChange {
  std::string_view stable_id;
  std::string_view old_source;
  std::string_view new_source;
  std::string_view before_hash;
};

// Journals the change with the previous manifest bytes, saves the text
// through `commit_text`, then the manifest, then clears the journal. When the
// text save commits nothing (a conflict or an error) the journal is cleared
// and the manifest left alone.
StoreResult<WriteOutcome> commit_properties_source(const VaultScope& scope, const SourceChange& change,
                                                   const std::optional<std::string>& previous_bytes,
                                                   const PropertyManifest& updated,
                                                   const CommitText& commit_text);

// Finishes or rolls back an interrupted commit. Runs the move fence first.
StoreStatus recover_properties(const VaultScope& scope, const SourceHashOf& source_hash_of);

}  // namespace ostrel::kb::properties
