// The store's saves and creations: guarded replaces, the property commit
// around a text save, exclusive and replacing creation, new folders.
#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_properties.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "contexts/knowledge-base/versions/version_baseline.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

// The common end of the text and the byte save, run once the new bytes stand. The file is looked
// up again by its folder and leaf, so size and time in the outcome are those after the write.
WrittenOutcome written_outcome(Held& held, const Located& at, std::string_view stable_id,
                               std::string after) {
  // This comes before the hash is moved into the outcome at the end; after that `after` has no
  // usable value.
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
  // Property work left by an interrupted save is settled before this one reads the document. A
  // failed recovery ends the save with nothing written.
  OSTREL_TRY_VOID(recover_properties(held));
  if (!at.stat.modified_ms) {
    return core::fail(StoreError::with_path(
        Code::ReadFailed, "the filesystem reports no modification time for the document", at.rel));
  }
  auto read =
      OSTREL_TRY(read_target(at.parent.dir, at.parent.leaf, before_hash, at.rel, kTextBudget));
  // A conflict found while reading is a regular outcome, not an error: the caller gets it inside a
  // successful result.
  if (auto* gone = std::get_if<VaultWriteConflict>(&read)) return WriteOutcome{std::move(*gone)};
  const auto& target = std::get<ReadTarget>(read);
  if (target.current.read_error) {
    return core::fail(StoreError::with_path(Code::ReadFailed, "cannot read the document", at.rel));
  }
  if (target.current.size > kTextBudget) {
    return core::fail(StoreError::with_path(Code::ReadFailed,
                                            "the document is larger than the read budget", at.rel));
  }
  // Both names are views into `target`, which therefore has to live until the replace is done. The
  // journal, the baseline and the replace all work on these same bytes.
  const auto current = target.current.bytes();
  const std::string_view current_text(reinterpret_cast<const char*>(current.data()),
                                      current.size());
  if (!core::is_valid_utf8(current_text)) {
    return core::fail(
        StoreError::with_path(Code::ReadFailed, "the document is not valid UTF-8", at.rel));
  }
  OSTREL_TRY_VOID(refuse_private(at.rel));
  // The limit is inclusive: a text of exactly kTextBudget bytes is accepted, one byte more is
  // refused.
  if (text.size() > kTextBudget) {
    return core::fail(StoreError::with_path(
        Code::WriteFailed, "the document is larger than the write budget", at.rel));
  }
  // A stale save ends here, before the journal is begun or a version is kept, so it leaves no
  // trace to undo. For example, before_hash h1 against h2 on disk answers a conflict that names
  // both.
  if (target.current.hash != before_hash) {
    return WriteOutcome{stale_conflict(before_hash, target.current.hash)};
  }

  // Changed text brings its manifest entry along in one journalled commit;
  // the same text is saved without one.
  std::optional<properties::PropertyTransaction> transaction;
  std::optional<std::string> notice = take_property_notice(held);
  // Hashed once, for the journal and the write alike.
  const std::string text_hash = content_hash(text);
  // Text equal to the current one needs no check of its own, since the current text was found
  // valid UTF-8 above.
  bool checked = current_text == text;
  // An edit of the manifest goes through the journal even when the text is unchanged. Only the
  // same text without an edit skips this block.
  if (current_text != text || edit) {
    const properties::SourceHashOf hash_of = [&](std::string_view id) {
      return source_hash_of(held, id);
    };
    // The lock is taken before the manifest is loaded and later moves into the transaction, so
    // loading, changing and committing the manifest happen under one lock. Another writer's change
    // cannot be lost in between.
    auto locked = OSTREL_TRY(properties::lock_and_recover(scope, at.rel, hash_of));
    if (locked.notice) notice = locked.notice->message;
    struct Prepared {
      std::optional<std::string> previous;
      std::string encoded;
      properties::PropertyManifest manifest;
    };
    // Failures are gathered in one result because their weight depends on the caller: fatal when a
    // property edit was asked for, a notice when only the text was.
    auto prepared = [&]() -> StoreResult<Prepared> {
      auto loaded = OSTREL_TRY(properties::manifest_at(scope, properties::kManifestFile,
                                                       properties::kVaultScopeName,
                                                       properties::ManifestUse::Edit));
      // The edit changes the loaded manifest itself and may refuse, which ends the save. The audit
      // stamp and the revision step of the other branch are not applied here.
      if (edit) {
        OSTREL_TRY_VOID((*edit)(loaded.manifest));
      } else {
        // A plain text save only notes who changed the document and when, and raises the revision
        // by one, say from 7 to 8.
        auto& audit = loaded.manifest.entry(stable_id).audit;
        audit.updated_by = std::string(properties::kLocalAuthor);
        audit.updated_at = properties::now_ms();
        ++loaded.manifest.manifest_revision;
      }
      auto bytes = OSTREL_TRY(properties::encoded(loaded.manifest));
      // The old bytes travel with the new ones, as the transaction is begun with both the previous
      // and the next state of the manifest.
      return Prepared{std::move(loaded.bytes), std::move(bytes), std::move(loaded.manifest)};
    }();
    // The edit is what the caller came for, so saving the text without it would be a false
    // success.
    if (!prepared && edit) return core::fail(std::move(prepared).error());
    if (!prepared) {
      // The text is the user's work: it is saved, the property side reports.
      notice = prepared.error().message();
    } else {
      const properties::SourceChange change{stable_id, current_text, text, before_hash, text_hash};
      // The journal has to stand before the text is replaced, since it is what recovery goes by
      // after a crash. If it cannot be begun the save fails with the old text still in place,
      // unlike a failed preparation, which only gives a notice.
      transaction.emplace(OSTREL_TRY(properties::PropertyTransaction::begin(
          std::move(locked.lock), scope, change, prepared->previous, std::move(prepared->encoded),
          at.rel, hash_of, std::move(prepared->manifest))));
      checked = true;
    }
  }
  // The old text is kept before the replace, which removes it from the disk. Nothing is returned:
  // trouble goes into the version warnings, and the save goes on.
  versions::establish_version_baseline_of(scope, stable_id, current, held.data.version_warnings);
  // The replace works from the target read above and takes the finished hash, so the text is
  // neither read nor hashed a second time for it.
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
  // Taken out first, because the outcome is built either way: a text whose folder sync failed
  // still stands on disk, and the caller needs its path and hash to tell the listeners.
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
    // The text is already saved, so a manifest that could not be settled is reported in the
    // outcome and does not fail the save. This notice replaces an earlier one.
    if (auto settled = transaction->complete(); !settled) notice = settled.error().message();
  }
  written.properties_notice = std::move(notice);
  return WriteOutcome{std::move(written)};
}

// The byte save knows no text rules: there is no UTF-8 check, no property journal and no refusal
// of managed editor files. The hash comparison is left to write_in_dir_bounded, and the budget is
// the caller's choice.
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
  // The bytes on disk have to be kept before the write below replaces them. Trouble here ends in
  // the version warnings and does not stop the write.
  versions::establish_binary_version_baseline(held.scope(), parent.dir, parent.leaf, rel, stable_id,
                                              before_hash, held.data.version_warnings);
  auto commit = OSTREL_TRY(write_in_dir_bounded(parent.dir, parent.leaf, bytes, before_hash, rel,
                                                held.state.suppressor, budget));
  if (auto* conflict = std::get_if<VaultWriteConflict>(&commit)) return WriteOutcome{*conflict};
  // The stat part stays empty because written_outcome uses only the path and the parent. `parent`
  // is moved away here, after its last direct use.
  const Located at{std::string(rel), std::move(parent), {}};
  auto& done = std::get<Committed>(commit);
  auto unconfirmed = std::move(done.unconfirmed);
  WriteOutcome written{written_outcome(held, at, stable_id, std::move(done.after_hash))};
  if (unconfirmed) {
    // The error goes back as the result, and `placed` carries what now stands on disk, so that
    // commit_bytes can still tell the listeners.
    placed = std::move(written);
    return core::fail(std::move(*unconfirmed));
  }
  return written;
}

// Takes back a file whose identity could not be saved. On success the caller reports the flush
// error; if the file cannot be removed, this error replaces it, because it also says that a file
// was left behind.
StoreStatus undo_created(const DirFd& parent, std::string_view leaf, std::string_view rel) {
  auto removed = unlink_leaf(parent, leaf, rel);
  if (!removed) {
    return core::fail(StoreError::with_path(removed.error().code(),
                                            "the document was created but its identity could not "
                                            "be persisted, and the file could not be removed",
                                            rel));
  }
  (void)sync_dir(parent, rel);
  return {};
}

CreateReceipt created_receipt(std::string_view stable_id, std::string_view rel, std::string hash,
                              std::optional<std::string> source_revision, const DirFd& parent,
                              std::string_view leaf) {
  CreateReceipt receipt;
  // The receipt has no place for size and time, so neither is asked for.
  receipt.object_ref = stat_ref(parent, leaf, rel, stable_id, nullptr, nullptr);
  receipt.rel_path = std::string(rel);
  receipt.hash = std::move(hash);
  receipt.source_revision = std::move(source_revision);
  return receipt;
}

// A file put in place whose folder sync failed: its identity and path.
struct PlacedFile {
  std::string stable_id;
  std::string rel_path;
};

// Tries an exclusive creation first, whatever the caller asked for. Only when the name is taken
// and replacing is allowed does it go on to the second half, which keeps the old bytes as a
// version and overwrites them. The two halves also differ in when the identity is saved.
StoreResult<CreateReceipt> create(Held& held, std::string_view rel,
                                  std::span<const std::uint8_t> bytes, bool exclusive,
                                  std::optional<std::string> source_revision,
                                  std::optional<std::string> object_type,
                                  std::optional<std::string> initial_id,
                                  std::optional<PlacedFile>& placed) {
  const VaultScope& scope = held.scope();
  auto& identity = held.data.identity;
  OSTREL_TRY_VOID(cross_vault_move::assert_available(scope));
  OSTREL_TRY_VOID(recover_properties(held));
  OSTREL_TRY_VOID(validate_property_manifest(held));
  // The replacing half gives the file its identity through assign and would ignore the id asked
  // for, so the combination is refused up front.
  if (initial_id) {
    if (!exclusive) {
      return core::fail(StoreError::with_path(Code::WriteFailed,
                                              "initial identity requires exclusive create", rel));
    }
    // Checked before the file is made, so an id that cannot be used leaves no file behind.
    OSTREL_TRY_VOID(identity.validate_initial_identity(*initial_id));
  }
  OSTREL_TRY_VOID(refuse_private(rel));
  OSTREL_TRY(assert_admissible_rel(rel));
  if (object_type) OSTREL_TRY_VOID(identity::assert_known_object_type(*object_type));
  if (bytes.size() > kTextBudget) {
    return core::fail(StoreError::with_path(Code::WriteFailed,
                                            "the document is larger than the write budget", rel));
  }
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel, false));
  const auto type = object_type ? std::optional<std::string_view>(*object_type) : std::nullopt;
  // Whether the name is taken is learned from the creation itself. A look beforehand would leave a
  // gap in which another writer could create the file.
  auto created = create_in_dir_bound(parent.dir, parent.leaf, bytes, rel, held.state.suppressor);
  if (created) {
    auto id = initial_id ? identity.assign_initial(rel, type, *initial_id)
                         : identity.assign_fresh(rel, type);
    if (!id) return core::fail(id.error());
    identity.update_fingerprint(rel, created->hash);
    // Here a failed flush is not passed over as it is after a save: it carries the new identity,
    // not just a fingerprint. The file is removed again, so that none stays behind with an
    // identity that was not saved.
    if (auto flushed = flush_registry(held); !flushed) {
      OSTREL_TRY_VOID(undo_created(parent.dir, parent.leaf, rel));
      return core::fail(flushed.error());
    }
    auto receipt = created_receipt(*id, rel, created->hash, std::move(source_revision), parent.dir,
                                   parent.leaf);
    // By now the file and its identity both stand, so a failed audit is only noted in the receipt.
    // The message says that the file was created and its property audit awaits recovery.
    if (auto audit = initialize_property_audit(held, *id); !audit) {
      receipt.properties_notice = "文件已创建，属性审计待恢复：" + audit.error().message();
    } else {
      receipt.properties_notice = take_property_notice(held);
    }
    return receipt;
  }
  // Two cases end here: an error other than a taken name, and a taken name when the caller asked
  // for an exclusive creation.
  if (created.error().code() != Code::TargetExists || exclusive) return core::fail(created.error());
  // The identity is saved before the bytes are touched. If that fails, the existing file keeps its
  // content.
  auto id = OSTREL_TRY(identity.assign(rel, type));
  OSTREL_TRY_VOID(flush_registry(held));
  // The bytes being replaced were never shown to the caller: keep them as
  // the first version before they go.
  if (auto current = read_leaf_bytes_bounded(parent.dir, parent.leaf, rel, kTextBudget)) {
    versions::establish_binary_version_baseline(
        scope, parent.dir, parent.leaf, rel, id,
        content_hash(std::span<const std::uint8_t>(*current)), held.data.version_warnings);
  }
  auto commit =
      OSTREL_TRY(replace_in_dir(parent.dir, parent.leaf, bytes, rel, held.state.suppressor));
  // A creation receipt has no form for a conflict, so one is reported as a taken name with the
  // conflict's message.
  if (auto* conflict = std::get_if<VaultWriteConflict>(&commit)) {
    return core::fail(StoreError::with_path(Code::TargetExists, conflict->message, rel));
  }
  auto& done = std::get<Committed>(commit);
  // A reference into `commit`, which lives until the receipt is made at the end.
  const auto& after = done.after_hash;
  identity.update_fingerprint(rel, after);
  // The identity was flushed above; what is left is the fingerprint, a
  // listing cache the next flush writes again.
  (void)flush_registry(held);
  if (done.unconfirmed) {
    // The new bytes stand although the call fails. The identity and path let the caller still tell
    // the listeners.
    placed = PlacedFile{id, std::string(rel)};
    return core::fail(std::move(*done.unconfirmed));
  }
  return created_receipt(id, rel, after, std::move(source_revision), parent.dir, parent.leaf);
}

// No parent means the empty path, the top of the vault. The answer is the joined relative path of
// the new folder.
StoreResult<std::string> create_folder_at(Held& held, std::optional<std::string_view> parent_path,
                                          std::string_view name) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  OSTREL_TRY_VOID(recover_properties(held));
  const std::string rel = join_rel(parent_path.value_or(""), name);
  OSTREL_TRY_VOID(refuse_private(rel));
  // The joined path is built before this check so that an error about the name can show it.
  OSTREL_TRY_VOID(validate_leaf_name(name, rel));
  OSTREL_TRY(assert_admissible_rel(rel));
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(rel, false));
  auto& suppressor = held.state.suppressor;
  // Registered before the folder is made, because the watcher may see the event before make_dir
  // returns. If the folder is not made, the registration is cancelled, so that it does not wait
  // for an event that will not come.
  auto tokens = suppressor.register_structure({rel}, StructureKind::CreateFolder);
  if (auto made = make_dir(parent.dir, parent.leaf, rel); !made) {
    suppressor.cancel_structure(tokens);
    return core::fail(made.error());
  }
  (void)sync_dir(parent.dir, rel);
  return rel;
}

}  // namespace

// The saves, creations and new folders call this before their own work. A failure stops them,
// while a recovery that has something to say leaves a notice for a later outcome to carry.
StoreStatus recover_properties(Held& held) {
  auto recovered = properties::recover_properties(
      held.scope(), [&](std::string_view id) { return source_hash_of(held, id); });
  if (!recovered) return core::fail(std::move(recovered).error());
  // A new notice replaces the waiting one; a recovery without a notice leaves it alone.
  if (*recovered) held.data.property_notice = std::move((*recovered)->message);
  return {};
}

// The save for callers that already hold the store, with an optional property edit in the same
// commit. It tells no listeners.
StoreResult<WriteOutcome> save_text_with(Held& held, std::string_view stable_id,
                                         std::string_view text, std::string_view before_hash,
                                         const ManifestEdit* edit,
                                         std::optional<std::string>* placed) {
  // Copied into its own string, so the path does not depend on registry storage while the save
  // updates the registry.
  const std::string rel(OSTREL_TRY(held.data.identity.require_rel(stable_id)));
  std::optional<WrittenOutcome> written;
  auto outcome = save_text(held, stable_id, rel, text, before_hash, edit, nullptr, &written);
  // Filled only when the text stands but its folder sync failed. The result is then an error, and
  // this path is the sign that the file changed all the same.
  if (written && placed) *placed = std::move(written->rel_path);
  return outcome;
}

StoreResult<WriteOutcome> DocumentStore::write(std::string_view stable_id, std::string_view text,
                                               std::string_view before_hash) {
  bool checked = false;
  std::optional<WrittenOutcome> placed;
  auto outcome = with_held(*state_, held_lock(), [&](Held& held) -> StoreResult<WriteOutcome> {
    const std::string rel(OSTREL_TRY(held.data.identity.require_rel(stable_id)));
    return save_text(held, stable_id, rel, text, before_hash, nullptr, &checked, &placed);
  });
  // The listeners are told after with_held has returned, outside the lock it takes for this call.
  if (outcome) tell_saved(*outcome, stable_id, text, checked);
  // `placed` is set only together with an error, so at most one of these two lines tells of a
  // save.
  if (placed) tell_saved(WriteOutcome{std::move(*placed)}, stable_id, text, checked);
  return outcome;
}

// Like write, but an id that is not registered gives an empty optional instead of an error. A
// conflict or a finished save comes inside the optional, and other failures stay errors.
StoreResult<std::optional<WriteOutcome>> DocumentStore::write_if_issued(
    std::string_view stable_id, std::string_view text, std::string_view before_hash) {
  // Set as the first step under the lock, this separates a store that could not be entered from a
  // save that failed inside; both would otherwise look like an error.
  bool ran = false;
  bool checked = false;
  std::optional<WrittenOutcome> placed;
  auto outcome =
      with_held(*state_, held_lock(), [&](Held& held) -> StoreResult<std::optional<WriteOutcome>> {
        ran = true;
        auto rel = held.data.identity.require_rel(stable_id);
        if (!rel) return std::optional<WriteOutcome>();
        const std::string path(*rel);
        // The result is unwrapped and wrapped again because the lambda answers an optional
        // outcome, while save_text answers a plain one.
        return OSTREL_TRY(
            save_text(held, stable_id, path, text, before_hash, nullptr, &checked, &placed));
      });
  if (placed) tell_saved(WriteOutcome{std::move(*placed)}, stable_id, text, checked);
  // A poisoned store answers as one that holds nothing, as `holds` does.
  if (!ran) return std::optional<WriteOutcome>();
  // Errors and unregistered ids have no outcome to tell. A placed text was already told above.
  if (!outcome || !*outcome) return outcome;
  tell_saved(**outcome, stable_id, text, checked);
  return outcome;
}

StoreResult<WriteOutcome> DocumentStore::write_bytes(std::string_view stable_id,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::string_view before_hash) {
  return commit_bytes(stable_id, bytes, before_hash, kByteBudget);
}

StoreResult<WriteOutcome> DocumentStore::commit_bytes(std::string_view stable_id,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::string_view before_hash,
                                                      std::uint64_t budget) {
  std::optional<WriteOutcome> placed;
  // Only the write runs in the hold; `placed` lives outside the lambda so that it survives the
  // error return.
  auto outcome = with_held(*state_, held_lock(), [&](Held& held) {
    return commit(held, stable_id, bytes, before_hash, budget, placed);
  });
  // The whole result is passed on, errors and conflicts included, so telling them apart is left to
  // tell_written.
  tell_written(outcome, stable_id, bytes);
  if (placed) tell_written(std::move(*placed), stable_id, bytes);
  return outcome;
}

StoreResult<CreateReceipt> DocumentStore::create_with_initial_identity(
    std::string_view rel_path, std::string_view text, bool exclusive,
    std::optional<std::string> source_revision, std::optional<std::string> object_type,
    std::optional<std::string> initial_stable_id) {
  return create_bytes_with_initial_identity(rel_path, as_bytes(text), exclusive,
                                            std::move(source_revision), std::move(object_type),
                                            std::move(initial_stable_id));
}

StoreResult<CreateReceipt> DocumentStore::create_bytes_with_initial_identity(
    std::string_view rel_path, std::span<const std::uint8_t> bytes, bool exclusive,
    std::optional<std::string> source_revision, std::optional<std::string> object_type,
    std::optional<std::string> initial_stable_id) {
  // Set only when a replaced file's folder sync failed. The receipt is then an error, so the two
  // tells below exclude each other.
  std::optional<PlacedFile> placed;
  auto receipt = with_held(*state_, held_lock(), [&](Held& held) {
    // The optionals are moved out of this method's parameters, so the lambda must not run more
    // than once.
    return create(held, rel_path, bytes, exclusive, std::move(source_revision),
                  std::move(object_type), std::move(initial_stable_id), placed);
  });
  if (receipt) tell_document(receipt->object_ref.stable_id, receipt->rel_path, as_text(bytes));
  if (placed) tell_document(placed->stable_id, placed->rel_path, as_text(bytes));
  return receipt;
}

// Answers true when the identity is registered or was adopted now, and false when there is nothing
// to adopt: the id cannot be used, the folder or file is missing, or the content differs. Other
// failures are errors, so a caller can tell "not there" from "could not look".
StoreResult<bool> DocumentStore::adopt_interrupted_creation(
    std::string_view rel_path, std::string_view stable_id, std::string_view expected_hash,
    std::optional<std::string> object_type) {
  // The bytes adopted, told to the listeners as a creation's are; none when
  // the identity stood already.
  std::optional<std::vector<std::uint8_t>> found;
  auto adopted = with_held(*state_, held_lock(), [&](Held& held) -> StoreResult<bool> {
    auto& identity = held.data.identity;
    // A registered id ends the call at once, without comparing its path or content with the
    // arguments. A repeated call is therefore harmless.
    if (identity.require_rel(stable_id)) return true;
    OSTREL_TRY_VOID(refuse_private(rel_path));
    OSTREL_TRY(assert_admissible_rel(rel_path));
    if (!identity.validate_initial_identity(stable_id)) return false;
    auto parent = held.scope().descend_to_parent(rel_path, false);
    if (!parent) {
      if (parent.error().code() == Code::NotFound) return false;
      return core::fail(std::move(parent).error());
    }
    auto bytes = read_leaf_bytes_bounded(parent->dir, parent->leaf, rel_path, kByteBudget);
    if (!bytes) {
      if (bytes.error().code() == Code::NotFound) return false;
      return core::fail(std::move(bytes).error());
    }
    const std::string hash = content_hash(std::span<const std::uint8_t>(*bytes));
    // Only content with the expected hash counts as the interrupted creation. A file that was
    // changed since, or another one of the same name, gets no identity from here.
    if (hash != expected_hash) return false;
    const auto type = object_type ? std::optional<std::string_view>(*object_type) : std::nullopt;
    OSTREL_TRY(identity.assign_initial(rel_path, type, stable_id));
    identity.update_fingerprint(rel_path, hash);
    // If the identity cannot be saved the call fails, and as `found` is still empty nothing is
    // told.
    OSTREL_TRY_VOID(flush_registry(held));
    // As after a creation: an audit that fails now is recovered later.
    (void)kb::initialize_property_audit(held, stable_id);
    // Set as the last step, so bytes in `found` mean that the adoption went through.
    found = std::move(*bytes);
    return true;
  });
  // A fresh adoption is told with its content, an identity that stood already only by the path
  // given.
  if (adopted && *adopted && found) {
    tell_document(stable_id, rel_path, as_text(*found));
  } else if (adopted && *adopted) {
    tell_touched(rel_path);
  }
  return adopted;
}

// Gives the relative path of the new folder. Unlike the file creations, it tells the listeners
// nothing.
StoreResult<std::string> DocumentStore::create_folder(std::optional<std::string_view> parent_path,
                                                      std::string_view name) {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return create_folder_at(held, parent_path, name); });
}

}  // namespace ostrel::kb
