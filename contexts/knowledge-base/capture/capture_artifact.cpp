/*
 * Works out from the journal and the disk which step one artifact still needs, and runs only that.
 * The checkpoint JSON carries the state between runs: stage writes it, publish_capture_artifact
 * reads it back, and commit checks the staged file against its inode and digest before the rename.
 * A target that already has the checkpoint's inode ends the work without another write. Cleaning
 * up the staging folder is a separate call, which publishing does not make.
 */
#include "contexts/knowledge-base/capture/capture_artifact.hpp"

#include <optional>
#include <utility>

#include "contexts/knowledge-base/capture/capture_journal.hpp"
#include "contexts/knowledge-base/capture/capture_steps.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::kb::capture {
namespace {

using Code = StoreErrorCode;
using core::Json;

// A store error as the capture's error text.
template <class T>
core::Result<T> texted(StoreResult<T>&& result) {
  if (!result) return std::unexpected<std::string>(error(result.error()));
  // A void result has no value to move out, so its success is returned as an empty result.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The checkpoint's `inode`, read strictly: an object with unsigned dev and ino.
std::optional<InodeId> checkpoint_inode(const Json& checkpoint) {
  const auto found = checkpoint.find("inode");
  if (found == checkpoint.end() || !found->is_object()) return std::nullopt;
  const auto dev = found->find("dev");
  const auto ino = found->find("ino");
  // A negative or fractional number is refused instead of being converted into some other inode
  // number.
  if (dev == found->end() || ino == found->end() || !dev->is_number_unsigned() ||
      !ino->is_number_unsigned())
    return std::nullopt;
  return InodeId{dev->get<std::uint64_t>(), ino->get<std::uint64_t>()};
}

// Writes the shape that checkpoint_inode reads back. Change the two together, or checkpoints
// already journalled are refused as kCheckpointInvalid.
Json inode_json(const InodeId& id) {
  Json out = Json::object();
  out["dev"] = id.dev;
  out["ino"] = id.ino;
  return out;
}

// Gives a pointer into `record`, valid only while that record lives unchanged. Null stands for a
// missing member as well as one of another type.
const std::string* string_member(const Json& record, std::string_view key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The identity of the entry at `rel`, never following links; none when the
// entry or a folder above it cannot be looked up, whatever the reason.
std::optional<InodeId> present_inode(const VaultScope& scope, std::string_view rel) {
  // A lookup error passes for an absent target here. That cannot cost an existing file, because
  // commit renames without replacing.
  auto parent = scope.descend_to_parent(rel, false);
  if (!parent) return std::nullopt;
  auto found = inode_at(parent->dir, parent->leaf, rel);
  if (!found) return std::nullopt;
  return *found;
}

// Whether the staged file a checkpoint names is gone (not-found), as
// opposed to unreadable or replaced.
bool staged_file_lost(const VaultScope& scope, const Json& checkpoint) {
  const std::string* stage = string_member(checkpoint, "stage");
  // A checkpoint without a stage name is not counted as lost, so it goes on to commit, which
  // refuses it as invalid.
  if (!stage) return false;
  auto parent = scope.descend_to_parent(*stage, false);
  // A staging folder that is missing altogether counts as a lost file too.
  if (!parent) return parent.error().code() == Code::NotFound;
  auto found = inode_at(parent->dir, parent->leaf, *stage);
  return !found && found.error().code() == Code::NotFound;
}

// An unreadable record comes back as an error, not as false, so a damaged journal is not taken for
// an attempt that was never made.
core::Result<bool> has_checkpoint(const VaultScope& scope, std::string_view identity,
                                  std::string_view step, std::uint32_t attempt) {
  const auto key = OSTREL_TRY(capture_attempt_key(identity, step, attempt));
  const auto stored = OSTREL_TRY(read_capture_effect(scope, identity, key, kStageIntent));
  return stored.has_value();
}

// `at` needs both members to be there: stage has just written them, or publish_capture_artifact
// has checked them on a stored checkpoint.
Json artifact_result(std::string_view target, const Json& checkpoint) {
  Json out = Json::object();
  out["digest"] = checkpoint.at("digest");
  out["inode"] = checkpoint.at("inode");
  out["relPath"] = std::string(target);
  return out;
}

// Writes the bytes to a fresh staged file and journals its checkpoint.
CaptureResult stage(DocumentStore& store, std::string_view identity, std::string_view step,
                    std::string_view key, std::string_view target,
                    std::span<const std::uint8_t> bytes, const std::string& bytes_digest) {
  const VaultScope& scope = store.scope();
  auto uuid = core::new_uuid_v4();
  if (!uuid) return std::unexpected(std::move(uuid).error());
  // A new random name per call keeps a repeat from colliding with a file that an interrupted run
  // left in the same folder.
  const std::string staged = publication_staging_dir(identity) + "/" + *uuid + ".part";
  auto parent = OSTREL_TRY(texted(scope.descend_to_parent(staged, true)));
  const auto created = OSTREL_TRY(texted(
      create_in_dir_bound(parent.dir, parent.leaf, bytes, staged, store.self_write_suppressor())));
  capture_step(CaptureStep::ArtifactStaged, step);
  Json record = Json::object();
  record["digest"] = bytes_digest;
  // This is the inode the create call returned, so a file put under the same name later will not
  // match it.
  record["inode"] = inode_json(created.id);
  record["relPath"] = std::string(target);
  record["stage"] = staged;
  const auto path = OSTREL_TRY(effect_path(identity, key, kStageIntent));
  // From here on a repeat can find the staged file. A stop before this leaves a file no checkpoint
  // names: the next run stages anew, and the old one stays until remove_publication_staging.
  OSTREL_TRY(record_effect(scope, path, record));
  capture_step(CaptureStep::CheckpointRecorded, step);
  return record;
}

// Moves the checkpoint's staged file to the target, never replacing.
CaptureResult commit(DocumentStore& store, std::string_view step, std::string_view target,
                     const Json& checkpoint, const InodeId& staged_id) {
  const VaultScope& scope = store.scope();
  auto target_parent = OSTREL_TRY(texted(scope.descend_to_parent(target, true)));
  const std::string* stage = string_member(checkpoint, "stage");
  if (!stage) return refuse(kCheckpointInvalid);
  auto stage_parent = OSTREL_TRY(texted(scope.descend_to_parent(*stage, false)));
  const auto found = OSTREL_TRY(texted(inode_at(stage_parent.dir, stage_parent.leaf, *stage)));
  // Equal bytes in a different file are not enough: the inode is how a repeat recognises the
  // artifact at its target.
  if (found != staged_id) return refuse(kStagingReplaced);
  const auto staged_bytes = OSTREL_TRY(texted(
      read_leaf_bytes_bounded(stage_parent.dir, stage_parent.leaf, *stage, kStagedReadBudget)));
  // The same inode can have been written to since it was staged, so the bytes are hashed again.
  if (digest(staged_bytes) != checkpoint.at("digest").get_ref<const std::string&>())
    return refuse(kStagingChanged);
  // Registered before the rename, so the suppressor already knows the content when the file
  // appears at the target.
  store.self_write_suppressor().register_content(target, content_hash(staged_bytes));
  OSTREL_TRY(texted(rename_exclusive(stage_parent.dir, stage_parent.leaf, target_parent.dir,
                                     target_parent.leaf, target)));
  capture_step(CaptureStep::ArtifactCommitted, step);
  // The rename changed two folders, and each needs its own flush.
  OSTREL_TRY(texted(sync_dir(stage_parent.dir, *stage)));
  OSTREL_TRY(texted(sync_dir(target_parent.dir, target)));
  return artifact_result(target, checkpoint);
}

}  // namespace

std::string publication_staging_dir(std::string_view identity) {
  return std::string(kStagingDir) + "/" + std::string(identity);
}

CaptureResult publish_capture_artifact(DocumentStore& store, std::string_view identity,
                                       std::string_view step, std::string_view target,
                                       std::span<const std::uint8_t> bytes,
                                       const CapturePermit& permit) {
  const VaultScope& scope = store.scope();
  const std::string bytes_digest = digest(bytes);
  // The loop has no bound of its own; both `continue`s need attempt + 1 < 16, so attempt 15 is the
  // last. Example: checkpoint 0 exists but its staged file and the target are gone, so attempt 1
  // runs; no intent is stored under its key, so it stages the bytes again and commits them.
  for (std::uint32_t attempt = 0;; ++attempt) {
    const auto key = OSTREL_TRY(capture_attempt_key(identity, step, attempt));
    auto stored = OSTREL_TRY(read_capture_effect(scope, identity, key, kStageIntent));
    const bool fresh = !stored;
    Json checkpoint;
    if (fresh) {
      checkpoint = OSTREL_TRY(permit.effect(
          [&] { return stage(store, identity, step, key, target, bytes, bytes_digest); }));
    } else {
      checkpoint = std::move(*stored);
      const std::string* rel = string_member(checkpoint, "relPath");
      const std::string* recorded = string_member(checkpoint, "digest");
      // The first checkpoint ties the step to one target and one content; a repeat with either
      // changed is refused before anything is written.
      if (!rel || *rel != target || !recorded || *recorded != bytes_digest)
        return refuse(kArtifactConflict);
    }
    const auto staged_id = checkpoint_inode(checkpoint);
    if (!staged_id) return refuse(kCheckpointInvalid);
    // The target is looked at before the staged file, because after a commit the staged name is
    // gone too and would read as lost.
    if (const auto in_place = present_inode(scope, target)) {
      if (*in_place == *staged_id) return artifact_result(target, checkpoint);
      // A later attempt may be the one that reached the target.
      if (!fresh && attempt + 1 < kStagingAttempts &&
          OSTREL_TRY(has_checkpoint(scope, identity, step, attempt + 1)))
        continue;
      // A first run whose target name was already taken also ends here, with the existing file
      // untouched.
      return refuse(kArtifactReplaced);
    }
    // Neither the staged file nor the target exists: the bytes are lost
    // from the vault, so the next attempt stages them again.
    if (!fresh && attempt + 1 < kStagingAttempts && staged_file_lost(scope, checkpoint)) continue;
    // A staged file that is replaced or unreadable, or lost on the last attempt, also comes here,
    // and commit returns the specific error.
    return permit.effect([&] { return commit(store, step, target, checkpoint, *staged_id); });
  }
}

void remove_publication_staging(const VaultScope& scope, std::string_view identity) {
  auto root = scope.descend_to_dir(kStagingDir);
  if (!root) return;
  const std::string path = publication_staging_dir(identity);
  if (auto own = open_dir_at(*root, identity, path)) {
    if (remove_tree(std::move(*own), *root, identity, path)) (void)sync_dir(*root, kStagingDir);
  }
  root->reset();
  // The staging folder goes once no other publication uses it.
  if (auto ostrel = scope.descend_to_dir(".ostrel")) {
    // The leaf is spelled out and must stay the last component of kStagingDir.
    if (remove_dir_empty(*ostrel, "capture-staging", kStagingDir)) {
      (void)sync_dir(*ostrel, ".ostrel");
    }
  }
}

}  // namespace ostrel::kb::capture
