/*
 * Saves a checked set of files through the document store and compares what is stored with what
 * was asked for. save_immutable_bundle creates the folder and each member, treats an existing
 * entry as success, and leaves it to verify_bundle_file to tell a repeated save from a conflict.
 */
#include "contexts/knowledge-base/capture/immutable_bundle.hpp"

#include <algorithm>
#include <set>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::kb::capture {
namespace {

using Code = StoreErrorCode;

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kBundleNameMaxBytes || name.front() == '.') return false;
  // The explicit length 6 is needed because the list begins with a NUL; without it the view would
  // be empty and no character would be refused.
  return name.find_first_of(std::string_view("\0\n\r/\\:", 6)) == std::string_view::npos;
}

bool valid_bundle(std::string_view folder, std::span<const CraftFile> members) {
  if (!valid_name(folder)) return false;
  if (members.empty() || members.size() > kBundleMembersMax) return false;
  std::set<std::string_view> names;
  std::uint64_t total = 0;
  for (const auto& member : members) {
    if (!valid_name(member.name) || member.bytes.empty()) return false;
    // The set holds views into the members' names, which outlive it.
    if (!names.insert(member.name).second) return false;
    total += member.bytes.size();
    if (total > kBundleTotalMaxBytes) return false;
  }
  return true;
}

// An existing entry is what a repeated save finds: accepted, then checked.
StoreStatus accept_existing(StoreStatus status) {
  // Only this code is forgiven; every other error still ends the save.
  if (!status && status.error().code() == Code::TargetExists) return {};
  return status;
}

}  // namespace

StoreStatus save_immutable_bundle(DocumentStore& store, std::string_view folder,
                                  std::span<const CraftFile> members) {
  if (!valid_bundle(folder, members)) {
    return core::fail(StoreError::make(Code::PathEscape, kInvalidBundle));
  }
  auto made = store.create_folder(std::nullopt, folder);
  OSTREL_TRY_VOID(accept_existing(made ? StoreStatus{} : StoreStatus(core::fail(made.error()))));
  const auto path_of = [&](const CraftFile& member) {
    return std::string(folder) + "/" + member.name;
  };
  for (const auto& member : members) {
    const std::string path = path_of(member);
    auto created = store.create_bytes_with_initial_identity(path, member.bytes, true, std::nullopt,
                                                            std::string(identity::kVaultDocument),
                                                            std::nullopt);
    OSTREL_TRY_VOID(
        accept_existing(created ? StoreStatus{} : StoreStatus(core::fail(created.error()))));
    // Needed for new and existing members alike, since accept_existing says nothing about the
    // content.
    OSTREL_TRY_VOID(verify_bundle_file(store, path, member.bytes));
  }
  // Once more for all: a member changed from outside meanwhile is caught.
  for (const auto& member : members) {
    OSTREL_TRY_VOID(verify_bundle_file(store, path_of(member), member.bytes));
  }
  return {};
}

StoreStatus verify_bundle_file(DocumentStore& store, std::string_view rel_path,
                               std::span<const std::uint8_t> expected) {
  const std::string path(rel_path);
  const auto refs = OSTREL_TRY(store.observe_paths(std::span<const std::string>(&path, 1)));
  if (refs.empty())
    return core::fail(StoreError::with_path(Code::NotFound, "path not found", path));
  // The budget lies far above the 6,291,456 bytes a whole bundle may have, so a member of valid
  // size fits. A longer file on disk then fails the comparison or the read.
  const auto read = OSTREL_TRY(store.read_bytes_bounded(refs.front().stable_id, kBundleReadBudget));
  if (!std::ranges::equal(read.bytes, expected)) {
    return core::fail(StoreError::with_path(Code::TargetExists, kMemberDiffers, path));
  }
  return {};
}

}  // namespace ostrel::kb::capture
