#pragma once
// Immutable bundles: a small set of named files saved together into one
// folder at the vault root, where a member once written never changes.
// Saving is idempotent: an existing member with the same bytes is accepted,
// one with other bytes is never overwritten and fails the save. Each member
// is a document with its own identity. A save is not transactional: members
// created before a failure stay, and saving again continues from them.
//
// The caller holds the vault bridge's store lock across the whole call.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::capture {

inline constexpr std::size_t kBundleNameMaxBytes = 240;
inline constexpr std::size_t kBundleMembersMax = 12;
inline constexpr std::uint64_t kBundleTotalMaxBytes = 6'291'456;
inline constexpr std::uint64_t kBundleReadBudget = 67'108'864;
inline constexpr std::string_view kInvalidBundle = "invalid immutable bundle";
inline constexpr std::string_view kMemberDiffers = "saved member differs; refusing overwrite";

// One member: its file name inside the bundle folder and its whole content.
struct CraftFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Saves the members into "{folder}/{name}"; a bundle breaking the rules
// (names, count, sizes, duplicates) is refused whole before anything is
// written (path-escape "invalid immutable bundle").
StoreStatus save_immutable_bundle(DocumentStore& store, std::string_view folder,
                                  std::span<const CraftFile> members);

// Nothing when the file at `rel_path` holds exactly `expected` (it is given
// an identity if it has none); target-exists "saved member differs;
// refusing overwrite" otherwise.
StoreStatus verify_bundle_file(DocumentStore& store, std::string_view rel_path,
                               std::span<const std::uint8_t> expected);

}  // namespace ostrel::kb::capture
