// The store's saved versions: the version store's operations under the
// store's lock, move fence and identity check, and the restores composed of
// them and of the store's own saves (which tell the search hooks).
#include "contexts/knowledge-base/store/store_versions.hpp"

#include <algorithm>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "contexts/knowledge-base/versions/version_baseline.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

// Passing here is the first step of the calls that work on a document's versions. The fence is
// asked before the identity, so a vault that is not available answers with that error even for an
// id that is not registered. The path that require_rel finds is dropped, as the version store is
// addressed by id.
StoreStatus admit(Held& held, std::string_view stable_id) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  OSTREL_TRY(held.data.identity.require_rel(stable_id));
  return {};
}

// A document without a warning is left as it is, so a caller need not look first.
void clear_warning(Held& held, std::string_view stable_id) {
  if (auto it = held.data.version_warnings.find(stable_id);
      it != held.data.version_warnings.end()) {
    held.data.version_warnings.erase(it);
  }
}

}  // namespace

StoreResult<std::vector<versions::DocumentVersion>> StoreVersions::versions(
    std::string_view stable_id) {
  return with_held(state_, hold_,
                   [&](Held& held) -> StoreResult<std::vector<versions::DocumentVersion>> {
                     OSTREL_TRY_VOID(admit(held, stable_id));
                     return versions::list(held.scope(), stable_id);
                   });
}

StoreResult<versions::DocumentVersionList> StoreVersions::list_versions(
    std::string_view stable_id) {
  return with_held(state_, hold_, [&](Held& held) -> StoreResult<versions::DocumentVersionList> {
    OSTREL_TRY_VOID(admit(held, stable_id));
    // A listing that fails leaves here with its error, and the warning is not looked up. A
    // document whose listing is empty can still carry one.
    versions::DocumentVersionList out{OSTREL_TRY(versions::list(held.scope(), stable_id)),
                                      std::nullopt};
    if (auto it = held.data.version_warnings.find(stable_id);
        it != held.data.version_warnings.end()) {
      // Copied, not referred to: the list outlives the lock, and the map entry may be erased by
      // the next successful record.
      out.warning = it->second;
    }
    return out;
  });
}

// Only the in-memory map is read, without the fence or the identity check, so a warning can still
// be asked for when the document itself is refused.
std::optional<std::string> StoreVersions::version_warning(std::string_view stable_id) {
  auto warning = with_data(state_.data, hold_, [&](StoreData& data) -> std::optional<std::string> {
    auto it = data.version_warnings.find(stable_id);
    if (it == data.version_warnings.end()) return std::nullopt;
    return it->second;
  });
  // The optional is nested: the outer level is empty when with_data gave no answer, the inner one
  // when no warning is stored. The caller sees nullopt for both.
  return warning ? std::move(*warning) : std::nullopt;
}

// A text replaces the stored warning, and nullopt erases it. The id is not checked, so failures of
// calls that were refused can be noted too.
void StoreVersions::version_warning(std::string_view stable_id,
                                    std::optional<std::string> warning) {
  (void)with_data(state_.data, hold_, [&](StoreData& data) {
    if (warning) {
      data.version_warnings[std::string(stable_id)] = std::move(*warning);
    } else if (auto it = data.version_warnings.find(stable_id); it != data.version_warnings.end()) {
      data.version_warnings.erase(it);
    }
  });
}

StoreResult<std::optional<versions::DocumentVersion>> StoreVersions::record_version(
    std::string_view stable_id, std::span<const std::uint8_t> bytes,
    versions::VersionSource source) {
  return with_held(
      state_, hold_, [&](Held& held) -> StoreResult<std::optional<versions::DocumentVersion>> {
        OSTREL_TRY_VOID(admit(held, stable_id));
        // A failure returns from this line, before the clearing below, so an earlier warning stays
        // until a record succeeds.
        auto recorded = OSTREL_TRY(versions::record(held.scope(), stable_id, bytes, source));
        // This runs as well when the record succeeds but answers no version: success alone
        // decides, not whether a new version came of it.
        clear_warning(held, stable_id);
        return recorded;
      });
}

StoreResult<versions::DocumentVersionBytes> StoreVersions::read_version_bytes(
    std::string_view stable_id, std::string_view version_id) {
  return with_held(state_, hold_, [&](Held& held) -> StoreResult<versions::DocumentVersionBytes> {
    OSTREL_TRY_VOID(admit(held, stable_id));
    return versions::read_bytes(held.scope(), stable_id, version_id);
  });
}

StoreResult<versions::DocumentVersionContent> StoreVersions::read_version(
    std::string_view stable_id, std::string_view version_id) {
  // The lock, the fence and the identity check belong to the called method. The text is copied and
  // checked after it returns, on bytes this call owns.
  auto read = OSTREL_TRY(read_version_bytes(stable_id, version_id));
  std::string text(read.bytes.begin(), read.bytes.end());
  // A version of a binary document fails here instead of giving broken text; read_version_bytes is
  // the way to its content.
  if (!core::is_valid_utf8(text)) return core::fail(versions::invalid(versions::kNotUtf8));
  return versions::DocumentVersionContent{std::move(read.version), std::move(text)};
}

StoreStatus StoreVersions::pin_version(std::string_view stable_id, std::string_view version_id,
                                       bool pinned) {
  return with_held(state_, hold_, [&](Held& held) -> StoreStatus {
    OSTREL_TRY_VOID(admit(held, stable_id));
    return versions::pin(held.scope(), stable_id, version_id, pinned);
  });
}

// The read and the record are two calls, each with its own hold unless the handle has one. The
// bytes recorded are the ones read and compared here, so a change to the file in between cannot
// slip into the version.
StoreResult<std::optional<versions::DocumentVersion>> DocumentStore::checkpoint_version(
    std::string_view stable_id, std::string_view expected_hash, versions::VersionSource source) {
  auto current = read(stable_id);
  if (!current) {
    version_warning(stable_id,
                    std::string(versions::kCheckpointWarning) + current.error().message());
    return core::fail(std::move(current).error());
  }
  // With an expected hash of h1 and a file now at h2, the call fails and records nothing. No
  // warning is stored, unlike for a failed read or record: the caller's view is out of date, the
  // version store is not.
  if (current->hash != expected_hash) {
    return core::fail(StoreError::make(Code::WriteFailed, versions::kCheckpointStale));
  }
  auto recorded = record_version(stable_id, as_bytes(current->text), source);
  if (!recorded) {
    version_warning(stable_id,
                    std::string(versions::kCheckpointWarning) + recorded.error().message());
  }
  return recorded;
}

// The caller gets no status. Whatever goes wrong ends as the document's version warning, so a
// missing baseline does not stop the write it precedes.
void StoreVersions::establish_binary_version_baseline(std::string_view stable_id,
                                                      std::string_view expected_hash) {
  (void)with_held(state_, hold_, [&](Held& held) -> StoreStatus {
    // The inner lambda gives the early returns of the TRY macros a place to land. Written straight
    // into the outer one, they would skip the step that turns the error into a warning.
    auto kept = [&]() -> StoreStatus {
      OSTREL_TRY_VOID(admit(held, stable_id));
      const auto rel = OSTREL_TRY(held.data.identity.require_rel(stable_id));
      auto parent = OSTREL_TRY(held.scope().descend_to_parent(rel, false));
      versions::establish_binary_version_baseline(held.scope(), parent.dir, parent.leaf, rel,
                                                  stable_id, expected_hash,
                                                  held.data.version_warnings);
      return {};
    }();
    if (!kept) {
      held.data.version_warnings[std::string(stable_id)] =
          std::string(versions::kBaselineWarning) + kept.error().message();
    }
    return {};
  });
}

StoreResult<DocumentVersionRestore> DocumentStore::restore_version(std::string_view stable_id,
                                                                   std::string_view version_id,
                                                                   std::string_view before_hash) {
  // The generic text save refuses managed editor files; refuse them before
  // anything is recorded, too.
  const auto name = OSTREL_TRY(document_name(stable_id));
  OSTREL_TRY_VOID(file_editors::reject_generic_write_of(name));
  auto version = OSTREL_TRY(read_version(stable_id, version_id));
  auto current = OSTREL_TRY(read(stable_id));
  // The current text is kept only when it is the one the caller saw. With before_hash h1 and h2 on
  // disk nothing is recorded, and the write below compares again and answers the conflict. When
  // the record fails the restore ends here, before the current text is replaced.
  if (current.hash == before_hash) {
    OSTREL_TRY(record_version(stable_id, as_bytes(current.text), versions::VersionSource::Auto));
  }
  auto outcome = OSTREL_TRY(write(stable_id, version.text, before_hash));
  const auto* written = std::get_if<WrittenOutcome>(&outcome.value);
  // A conflict is handed on as it is. The restored text was not accepted as this save's result, so
  // there is neither content nor a Restore version.
  if (!written) return DocumentVersionRestore{std::move(outcome), std::nullopt, std::nullopt};
  std::optional<std::string> warning;
  // The restored text is on disk by now, so a failed record becomes a warning and the restore
  // still counts as done.
  if (auto recorded =
          record_version(stable_id, as_bytes(version.text), versions::VersionSource::Restore);
      !recorded) {
    warning = std::string(versions::kRestoreRecordWarning) + recorded.error().message();
  }
  std::optional<VaultDocumentContent> content;
  // The content is returned only if the file still has the hash this write produced. Another
  // writer's text, arriving after the save, must not be passed off as the restored one.
  if (auto again = read(stable_id); again && again->hash == written->after_hash) {
    content = std::move(*again);
  } else if (!warning) {
    warning = std::string(versions::kRestoreReadBackWarning);
  }
  // This has to follow the record above, whose success clears the document's warning. The text is
  // copied into the store, because the result takes the original on the next line.
  if (warning) version_warning(stable_id, warning);
  return DocumentVersionRestore{std::move(outcome), std::move(content), std::move(warning)};
}

StoreResult<WriteOutcome> DocumentStore::restore_binary_version(std::string_view stable_id,
                                                                std::string_view version_id,
                                                                std::string_view before_hash) {
  auto version = OSTREL_TRY(read_version_bytes(stable_id, version_id));
  // The current file is read within the snapshot budget, while the commit below is held to
  // kByteBudget.
  auto current = OSTREL_TRY(read_bytes_bounded(stable_id, versions::kSnapshotBudget));
  // The same rule as for text: only bytes the caller knew are kept, and a failed record stops the
  // restore before the file is replaced.
  if (content_hash(std::span<const std::uint8_t>(current.bytes)) == before_hash) {
    OSTREL_TRY(record_version(stable_id, current.bytes, versions::VersionSource::Auto));
  }
  auto outcome = OSTREL_TRY(commit_bytes(stable_id, version.bytes, before_hash, kByteBudget));
  // A conflict wrote nothing to record as restored. After a write, a failed record only leaves a
  // warning.
  if (std::holds_alternative<WrittenOutcome>(outcome.value)) {
    if (auto recorded = record_version(stable_id, version.bytes, versions::VersionSource::Restore);
        !recorded) {
      version_warning(stable_id,
                      std::string(versions::kBinaryRestoreWarning) + recorded.error().message());
    }
  }
  return outcome;
}

// The view carries this handle's hold along, so its calls run under that hold if there is one.
StoreVersions DocumentStore::saved_versions() const { return StoreVersions(*state_, held_lock()); }

}  // namespace ostrel::kb
