#pragma once
// The properties of files the reader opens from outside any vault: one
// manifest of scope "local-files", "knowledge-content-properties.json" in
// the reader's data directory. Changes touch only that manifest (no
// journal, no front matter), committed by compare-and-swap against the
// bytes read. Callers serialise the calls (the reader store's mutex).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/properties/property_actions.hpp"
#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/properties/property_snapshot.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb::properties {

inline constexpr std::string_view kLocalManifestFile = "knowledge-content-properties.json";

struct LocalFileFacts {
  std::string_view file_name;
  std::string_view source_hash;
  std::string_view source_revision;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::optional<std::string> markdown;
};

class LocalPropertyStore {
 public:
  // Binds the directory; nothing is read or created.
  static StoreResult<LocalPropertyStore> open(std::string_view directory);

  // Gives a new local file its entry (audit by "本机导入用户"); an entry
  // already there is left as it is and nothing is written.
  StoreStatus initialize(std::string_view stable_id);
  StoreResult<PropertySnapshot> read(std::string_view stable_id, const LocalFileFacts& facts);
  // "invalid local identity" for a stable id that is no UUID (before any
  // read), "PROPERTY_CONFLICT: metadata changed" for a stale revision.
  StoreStatus patch(std::string_view stable_id, std::uint64_t expected_revision,
                    const PropertyAction& action);
  StoreResult<PropertyManifest> retained();

 private:
  struct KeptEntries;
  explicit LocalPropertyStore(VaultScope scope) : scope_(std::move(scope)) {}
  VaultScope scope_;
  // The encoded entries of the manifest this store last wrote, with its
  // bytes: a first open encodes its one new entry and joins the kept ones,
  // rather than encoding every entry again.
  std::shared_ptr<KeptEntries> kept_;
};

}  // namespace ostrel::kb::properties
