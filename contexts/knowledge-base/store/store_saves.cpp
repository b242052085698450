// The store's saves: guarded replaces, and the property commit around a
// text save.
#include "contexts/knowledge-base/store/store_saves.hpp"

#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_notices.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_properties.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "contexts/knowledge-base/versions/version_baseline.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

WrittenOutcome written_outcome(Held& held, const Located& at, std::string_view stable_id,
                               std::string after) {
  held.data.identity.update_fingerprint(at.rel, after);
  // The bytes are committed; the fingerprint is a listing cache that the
  // next flush writes again, so a failing flush does not undo the save.
  (void)flush_registry(held);
  WrittenOutcome written;
  written.object_ref = stat_ref(at.parent.dir, at.parent.leaf, at.rel, stable_id,
                                &written.byte_size, &written.modified_ms);
  written.rel_path = at.rel;
  written.after_hash = std::move(after);
  return written;
}

// The editor's text save of the document at `rel` (its identity's path,
// resolved by the caller): the document is located, fenced and read once;
// the bytes read are the ones the guarded replace compares, keeps as the
// first version and checks again before its rename. `text_checked` is set
// when the text was found valid UTF-8 on the way (the journal's escaping
// checks it, or it equals the checked current text). `placed` receives the
// outcome of a text put in place whose folder sync failed: the save answers
// the error, and the caller still tells the index what stands on disk.
StoreResult<WriteOutcome> save_text(Held& held, std::string_view stable_id, std::string_view rel,
                                    std::string_view text, std::string_view before_hash,
                                    const ManifestEdit* edit, bool* text_checked,
                                    std::optional<WrittenOutcome>* placed = nullptr) {
  const VaultScope& scope = held.scope();
  auto at = OSTREL_TRY(locate_rel(held, rel));
  OSTREL_TRY_VOID(file_editors::reject_generic_write_of(at.rel));
  OSTREL_TRY_VOID(cross_vault_move::assert_available(scope));
  OSTREL_TRY_VOID(recover_properties(held));
  if (!at.stat.modified_ms) {
    return core::fail(StoreError::with_path(
        Code::ReadFailed, "the filesystem reports no modification time for the document", at.rel));
  }
  auto read =
      OSTREL_TRY(read_target(at.parent.dir, at.parent.leaf, before_hash, at.rel, kTextBudget));
  if (auto* gone = std::get_if<VaultWriteConflict>(&read)) return WriteOutcome{std::move(*gone)};
  const auto& target = std::get<ReadTarget>(read);
  if (target.current.read_error) {
    return core::fail(StoreError::with_path(Code::ReadFailed, "cannot read the document", at.rel));
  }
  if (target.current.size > kTextBudget) {
    return core::fail(StoreError::with_path(Code::ReadFailed,
                                            "the document is larger than the read budget", at.rel));
  }
  const auto current = target.current.bytes();
  const std::string_view current_text(reinterpret_cast<const char*>(current.data()),
                                      current.size());
  if (!core::is_valid_utf8(current_text)) {
    return core::fail(
        StoreError::with_path(Code::ReadFailed, "the document is not valid UTF-8", at.rel));
  }
  OSTREL_TRY_VOID(refuse_private(at.rel));
  if (text.size() > kTextBudget) {
    return core::fail(StoreError::with_path(
        Code::WriteFailed, "the document is larger than the write budget", at.rel));
  }
  if (target.current.hash != before_hash) {
    return WriteOutcome{stale_conflict(before_hash, target.current.hash)};
  }

  // Changed text brings its manifest entry along in one journalled commit;
  // the same text is saved without one.
  std::optional<properties::PropertyTransaction> transaction;
  std::optional<std::string> notice = take_property_notice(held);
  // Hashed once, for the journal and the write alike.
  const std::string text_hash = content_hash(text);
  bool checked = current_text == text;
  if (current_text != text || edit) {
    const properties::SourceHashOf hash_of = [&](std::string_view id) {
      return source_hash_of(held, id);
    };
    auto locked = OSTREL_TRY(properties::lock_and_recover(scope, at.rel, hash_of));
    if (locked.notice) notice = locked.notice->message;
    struct Prepared {
      std::optional<std::string> previous;
      std::string encoded;
      properties::PropertyManifest manifest;
    };
    auto prepared = [&]() -> StoreResult<Prepared> {
      auto loaded = OSTREL_TRY(properties::manifest_at(scope, properties::kManifestFile,
                                                       properties::kVaultScopeName,
                                                       properties::ManifestUse::Edit));
      if (edit) {
        OSTREL_TRY_VOID((*edit)(loaded.manifest));
      } else {
        auto& audit = loaded.manifest.entry(stable_id).audit;
        audit.updated_by = std::string(properties::kLocalAuthor);
        audit.updated_at = properties::now_ms();
        ++loaded.manifest.manifest_revision;
      }
      auto bytes = OSTREL_TRY(properties::encoded(loaded.manifest));
      return Prepared{std::move(loaded.bytes), std::move(bytes), std::move(loaded.manifest)};
    }();
    if (!prepared && edit) return core::fail(std::move(prepared).error());
    if (!prepared) {
      // The text is the user's work: it is saved, the property side reports.
      notice = prepared.error().message();
    } else {
      const properties::SourceChange change{stable_id, current_text, text, before_hash, text_hash};
      transaction.emplace(OSTREL_TRY(properties::PropertyTransaction::begin(
          std::move(locked.lock), scope, change, prepared->previous, std::move(prepared->encoded),
          at.rel, hash_of, std::move(prepared->manifest))));
      checked = true;
    }
  }
  versions::establish_version_baseline_of(scope, stable_id, current, held.data.version_warnings);
  auto commit =
      replace_read_target(at.parent.dir, at.parent.leaf, target, as_bytes(text), before_hash,
                          at.rel, held.state.suppressor, kTextBudget, text_hash);
  if (!commit) {
    // Whether the text reached the disk is open: the files decide.
    if (transaction) (void)transaction->resolve();
    return core::fail(std::move(commit).error());
  }
  if (auto* conflict = std::get_if<VaultWriteConflict>(&*commit)) {
    // Not committed: nothing of ours stands for the manifest to follow.
    // Committed, then changed by another writer: the manifest follows the
    // text that was ours. A journal left by a failure here is recovery's.
    if (transaction) (void)(conflict->committed ? transaction->complete() : transaction->abandon());
    return WriteOutcome{std::move(*conflict)};
  }
  auto& done = std::get<Committed>(*commit);
  auto unconfirmed = std::move(done.unconfirmed);
  auto written = written_outcome(held, at, stable_id, std::move(done.after_hash));
  if (text_checked) *text_checked = checked;
  if (unconfirmed) {
    // The text stands but may not survive a crash: the files decide the
    // journal, as for any write whose outcome is open.
    if (transaction) (void)transaction->resolve();
    if (placed) *placed = std::move(written);
    return core::fail(std::move(*unconfirmed));
  }
  if (transaction) {
    if (auto settled = transaction->complete(); !settled) notice = settled.error().message();
  }
  written.properties_notice = std::move(notice);
  return WriteOutcome{std::move(written)};
}

StoreResult<WriteOutcome> commit(Held& held, std::string_view stable_id,
                                 std::span<const std::uint8_t> bytes, std::string_view before_hash,
                                 std::uint64_t budget, std::optional<WriteOutcome>& placed) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  auto rel = OSTREL_TRY(held.data.identity.require_rel(stable_id));
  OSTREL_TRY_VOID(refuse_private(rel));
  if (bytes.size() > budget) {
    return core::fail(StoreError::with_path(Code::WriteFailed,
                                            "the document is larger than the write budget", rel));
  }
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(rel, false));
  versions::establish_binary_version_baseline(held.scope(), parent.dir, parent.leaf, rel, stable_id,
                                              before_hash, held.data.version_warnings);
  auto commit = OSTREL_TRY(write_in_dir_bounded(parent.dir, parent.leaf, bytes, before_hash, rel,
                                                held.state.suppressor, budget));
  if (auto* conflict = std::get_if<VaultWriteConflict>(&commit)) return WriteOutcome{*conflict};
  const Located at{std::string(rel), std::move(parent), {}};
  auto& done = std::get<Committed>(commit);
  auto unconfirmed = std::move(done.unconfirmed);
  WriteOutcome written{written_outcome(held, at, stable_id, std::move(done.after_hash))};
  if (unconfirmed) {
    placed = std::move(written);
    return core::fail(std::move(*unconfirmed));
  }
  return written;
}

}  // namespace

StoreStatus recover_properties(Held& held) {
  auto recovered = properties::recover_properties(
      held.scope(), [&](std::string_view id) { return source_hash_of(held, id); });
  if (!recovered) return core::fail(std::move(recovered).error());
  if (*recovered) held.data.property_notice = std::move((*recovered)->message);
  return {};
}

StoreResult<WriteOutcome> save_text_with(Held& held, std::string_view stable_id,
                                         std::string_view text, std::string_view before_hash,
                                         const ManifestEdit* edit,
                                         std::optional<std::string>* placed) {
  const std::string rel(OSTREL_TRY(held.data.identity.require_rel(stable_id)));
  std::optional<WrittenOutcome> written;
  auto outcome = save_text(held, stable_id, rel, text, before_hash, edit, nullptr, &written);
  if (written && placed) *placed = std::move(written->rel_path);
  return outcome;
}

StoreResult<WriteOutcome> StoreSaves::write(std::string_view stable_id, std::string_view text,
                                            std::string_view before_hash) {
  bool checked = false;
  std::optional<WrittenOutcome> placed;
  auto outcome = with_held(state_, hold_, [&](Held& held) -> StoreResult<WriteOutcome> {
    const std::string rel(OSTREL_TRY(held.data.identity.require_rel(stable_id)));
    return save_text(held, stable_id, rel, text, before_hash, nullptr, &checked, &placed);
  });
  StoreNotices notices(state_, hold_);
  if (outcome) notices.saved(*outcome, stable_id, text, checked);
  if (placed) notices.saved(WriteOutcome{std::move(*placed)}, stable_id, text, checked);
  return outcome;
}

StoreResult<std::optional<WriteOutcome>> StoreSaves::write_if_issued(std::string_view stable_id,
                                                                     std::string_view text,
                                                                     std::string_view before_hash) {
  bool ran = false;
  bool checked = false;
  std::optional<WrittenOutcome> placed;
  auto outcome =
      with_held(state_, hold_, [&](Held& held) -> StoreResult<std::optional<WriteOutcome>> {
        ran = true;
        auto rel = held.data.identity.require_rel(stable_id);
        if (!rel) return std::optional<WriteOutcome>();
        const std::string path(*rel);
        return OSTREL_TRY(
            save_text(held, stable_id, path, text, before_hash, nullptr, &checked, &placed));
      });
  StoreNotices notices(state_, hold_);
  if (placed) notices.saved(WriteOutcome{std::move(*placed)}, stable_id, text, checked);
  // A poisoned store answers as one that holds nothing, as `holds` does.
  if (!ran) return std::optional<WriteOutcome>();
  if (!outcome || !*outcome) return outcome;
  notices.saved(**outcome, stable_id, text, checked);
  return outcome;
}

StoreResult<WriteOutcome> StoreSaves::commit_bytes(std::string_view stable_id,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::string_view before_hash,
                                                   std::uint64_t budget) {
  std::optional<WriteOutcome> placed;
  auto outcome = with_held(state_, hold_, [&](Held& held) {
    return commit(held, stable_id, bytes, before_hash, budget, placed);
  });
  StoreNotices notices(state_, hold_);
  notices.written(outcome, stable_id, bytes);
  if (placed) notices.written(std::move(*placed), stable_id, bytes);
  return outcome;
}

}  // namespace ostrel::kb
