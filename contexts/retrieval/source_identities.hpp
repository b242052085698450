#pragma once
// "source-identities" in a vault's index directory: for each Markdown file
// the last walk read, the status it had then (device, inode, mode, size,
// modification and change times) and the digest of its text. A later walk
// that finds a file's status unchanged takes the digest from here instead of
// reading the file again, so a restart on an unchanged vault stats its files
// rather than reading them. Only statuses that had settled when taken are
// kept (walk_memo.hpp says why).
//
// A cache beside the index: versioned and checked whole when loaded; a file
// that is missing, torn, of another version or of another vault loads as
// empty, and every file is then read as before. A record of the version
// before (without the metadata status) still loads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "contexts/retrieval/vault_source.hpp"

namespace ostrel::retrieval {

inline constexpr std::string_view kSourceIdentitiesFile = "source-identities";
inline constexpr std::uint32_t kSourceIdentitiesVersion = 2;

struct KnownSource {
  EntryStamp stamp;
  // 64 lower-case hexadecimal digits.
  std::string content_sha256;
  bool operator==(const KnownSource&) const = default;
};

// The index metadata file as it was when it was last found to hold the
// snapshot of exactly the recorded files: its status, and the metadata
// version it was checked under.
struct VouchedMetadata {
  EntryStamp stamp;
  std::uint32_t version = 0;
  bool operator==(const VouchedMetadata&) const = default;
};

struct SourceIdentities {
  std::string vault_instance_id;
  std::unordered_map<std::string, KnownSource> files;
  // While a walk finds every recorded file as recorded and nothing else,
  // and the metadata file still has this status, the metadata still holds
  // the walk's snapshot.
  std::optional<VouchedMetadata> metadata;

  // The recorded digest of `rel_path` while its status is `stamp`, else none.
  const std::string* digest_of(const std::string& rel_path, const EntryStamp& stamp) const;
};

SourceIdentities load_source_identities(const std::filesystem::path& index_dir,
                                        std::string_view vault_instance_id);
// The same in two steps, for a read made before the vault is known: the
// record of whichever vault the file holds, then that record when it is
// this vault's, else the empty record.
std::optional<SourceIdentities> read_source_identities(const std::filesystem::path& index_dir);
SourceIdentities source_identities_of(std::optional<SourceIdentities> read,
                                      std::string_view vault_instance_id);
// Written to a temporary sibling and renamed over the file; not synced, since
// a torn or lost file only costs reads. False when it could not be written.
bool save_source_identities(const std::filesystem::path& index_dir,
                            const SourceIdentities& identities);

// The file's bytes, and back; exposed for tests of torn and foreign files.
std::string encode_source_identities(const SourceIdentities& identities);
// None when the bytes are not a whole record of this version.
std::optional<SourceIdentities> decode_source_identities(std::string_view bytes);

}  // namespace ostrel::retrieval
