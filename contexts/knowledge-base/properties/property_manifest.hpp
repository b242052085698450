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

#include "contexts/knowledge-base/document_write.hpp"
#include "contexts/knowledge-base/fd.hpp"
#include "contexts/knowledge-base/self_write_suppressor.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::properties {

inline constexpr std::string_view kManifestFile = ".ostrel-properties.json";
inline constexpr std::string_view kVaultScopeName = "vault";
inline constexpr std::string_view kJournalPath = ".ostrel/properties/transaction.json";
inline constexpr std::uint64_t kManifestBudget = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kJournalBudget = 64ull * 1024 * 1024;
inline constexpr std::string_view kLocalAuthor = "本机用户";
inline constexpr std::string_view kRecoveryPrefix = "PROPERTY_RECOVERY_REQUIRED: ";

struct PropertyAudit {
  std::optional<std::string> created_by;
  std::optional<std::uint64_t> created_at;
  std::optional<std::string> updated_by;
  std::optional<std::uint64_t> updated_at;
};

// One document's entry: the audit the store edits; every other member is
// kept as read so a save never drops what it does not understand.
struct PropertyEntry {
  PropertyAudit audit;
  core::OrderedJson rest = core::OrderedJson::object();
};

struct PropertyManifest {
  std::string scope;
  std::uint64_t manifest_revision = 0;
  std::map<std::string, PropertyEntry, std::less<>> documents;
  core::OrderedJson rest = core::OrderedJson::object();

  core::OrderedJson to_json() const;
  std::string to_bytes() const;
  static StoreResult<PropertyManifest> from_bytes(std::string_view bytes,
                                                  std::string_view scope_name);
};

struct LoadedManifest {
  PropertyManifest manifest;
  std::optional<std::string> bytes;  // as read; none when the file is absent
};

StoreResult<LoadedManifest> manifest_at(const VaultScope& scope, std::string_view file_name,
                                        std::string_view scope_name);

// Sets updatedBy/updatedAt of the entry (added when missing) and raises the
// revision by one.
void touch_entry(PropertyManifest& manifest, std::string_view stable_id, std::uint64_t now_ms);

// The text save inside the journalled commit.
using CommitText = std::function<StoreResult<WriteOutcome>()>;

// Journals the previous manifest bytes and the intended text hash, saves the
// text through `commit_text`, then the manifest, then clears the journal.
// A conflict of the text save ends the commit with the journal cleared and
// the manifest untouched.
StoreResult<WriteOutcome> commit_properties_source(const VaultScope& scope,
                                                   SelfWriteSuppressor& suppressor,
                                                   std::string_view rel_path,
                                                   std::string_view new_text_hash,
                                                   const std::optional<std::string>& previous_bytes,
                                                   const PropertyManifest& updated,
                                                   const CommitText& commit_text);

// Finishes or rolls back an interrupted commit. Runs the move fence first.
StoreStatus recover_properties(const VaultScope& scope, SelfWriteSuppressor& suppressor);

}  // namespace ostrel::kb::properties
