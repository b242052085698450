// The store's creations: exclusive and replacing creation of a document,
// the finish of an interrupted one, new folders.
#include "contexts/knowledge-base/store/store_creation.hpp"

#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_notices.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_properties.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "contexts/knowledge-base/versions/version_baseline.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

// Takes back a file whose identity could not be saved. When the removal fails too, the caller
// returns this error in place of the registry's, because the file is then still there. The folder
// sync is best effort: its result does not change the outcome.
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

// The hash is the one the write reported, so the file is not read again; only its object reference
// is taken from the file on disk. The properties notice is left for the caller to fill.
CreateReceipt created_receipt(std::string_view stable_id, std::string_view rel, std::string hash,
                              std::optional<std::string> source_revision, const DirFd& parent,
                              std::string_view leaf) {
  CreateReceipt receipt;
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

// Tries an exclusive creation first and lets its result choose the path: success gives the new
// file an identity, and TargetExists leads on to the replacement only when `exclusive` is false.
// `placed` is set in one case, a replacement that took effect but whose sync was not confirmed, so
// the caller can tell the listeners although the result is an error.
StoreResult<CreateReceipt> create(Held& held, std::string_view rel,
                                  std::span<const std::uint8_t> bytes, bool exclusive,
                                  std::optional<std::string> source_revision,
                                  std::optional<std::string> object_type,
                                  std::optional<std::string> initial_id,
                                  std::optional<PlacedFile>& placed) {
  const VaultScope& scope = held.scope();
  auto& identity = held.data.identity;
  // These steps and the checks below run before the document's file is touched, so a refusal here
  // leaves no new file and no identity to undo.
  OSTREL_TRY_VOID(cross_vault_move::assert_available(scope));
  OSTREL_TRY_VOID(recover_properties(held));
  OSTREL_TRY_VOID(validate_property_manifest(held));
  if (initial_id) {
    // The replacement path below assigns an identity without looking at `initial_id`, so a given
    // one can be honoured only where the file is sure to be new.
    if (!exclusive) {
      return core::fail(StoreError::with_path(Code::WriteFailed,
                                              "initial identity requires exclusive create", rel));
    }
    OSTREL_TRY_VOID(identity.validate_initial_identity(*initial_id));
  }
  OSTREL_TRY_VOID(refuse_private(rel));
  OSTREL_TRY(assert_admissible_rel(rel));
  if (object_type) OSTREL_TRY_VOID(identity::assert_known_object_type(*object_type));
  // A document of exactly the budget passes; one byte more is refused.
  if (bytes.size() > kTextBudget) {
    return core::fail(StoreError::with_path(Code::WriteFailed,
                                            "the document is larger than the write budget", rel));
  }
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel, false));
  const auto type = object_type ? std::optional<std::string_view>(*object_type) : std::nullopt;
  // The creation itself finds out whether the name is taken. A separate look beforehand would
  // leave a gap in which another program could put a file there.
  auto created = create_in_dir_bound(parent.dir, parent.leaf, bytes, rel, held.state.suppressor);
  if (created) {
    auto id = initial_id ? identity.assign_initial(rel, type, *initial_id)
                         : identity.assign_fresh(rel, type);
    if (!id) return core::fail(id.error());
    identity.update_fingerprint(rel, created->hash);
    // The new file is on disk by now, so a registry that cannot be saved means removing it again;
    // otherwise a document would stay behind whose identity was never persisted.
    if (auto flushed = flush_registry(held); !flushed) {
      OSTREL_TRY_VOID(undo_created(parent.dir, parent.leaf, rel));
      return core::fail(flushed.error());
    }
    auto receipt = created_receipt(*id, rel, created->hash, std::move(source_revision), parent.dir,
                                   parent.leaf);
    // The document and its saved identity stand by this point, so a failed audit becomes a notice
    // on a successful receipt, not an error.
    if (auto audit = initialize_property_audit(held, *id); !audit) {
      receipt.properties_notice = "文件已创建，属性审计待恢复：" + audit.error().message();
    } else {
      receipt.properties_notice = take_property_notice(held);
    }
    return receipt;
  }
  if (created.error().code() != Code::TargetExists || exclusive) return core::fail(created.error());
  auto id = OSTREL_TRY(identity.assign(rel, type));
  // Saved before the bytes are replaced: if the registry cannot be written, the call ends with the
  // old content still in place.
  OSTREL_TRY_VOID(flush_registry(held));
  // The bytes being replaced were never shown to the caller: keep them as
  // the first version before they go.
  if (auto current = read_leaf_bytes_bounded(parent.dir, parent.leaf, rel, kTextBudget)) {
    // The baseline is hashed from the old bytes just read. When they cannot be read within the
    // budget no baseline is made, and the replacement still goes ahead.
    versions::establish_binary_version_baseline(
        scope, parent.dir, parent.leaf, rel, id,
        content_hash(std::span<const std::uint8_t>(*current)), held.data.version_warnings);
  }
  auto commit =
      OSTREL_TRY(replace_in_dir(parent.dir, parent.leaf, bytes, rel, held.state.suppressor));
  // A conflict is answered as TargetExists and leaves `placed` empty, so the listeners are told
  // nothing.
  if (auto* conflict = std::get_if<VaultWriteConflict>(&commit)) {
    return core::fail(StoreError::with_path(Code::TargetExists, conflict->message, rel));
  }
  auto& done = std::get<Committed>(commit);
  const auto& after = done.after_hash;
  identity.update_fingerprint(rel, after);
  // The identity was flushed above; what is left is the fingerprint, a
  // listing cache the next flush writes again.
  (void)flush_registry(held);
  // The new bytes are in place but the sync failed: the caller gets the error, and `placed`
  // carries what the listeners need to hear.
  if (done.unconfirmed) {
    placed = PlacedFile{id, std::string(rel)};
    return core::fail(std::move(*done.unconfirmed));
  }
  return created_receipt(id, rel, after, std::move(source_revision), parent.dir, parent.leaf);
}

StoreResult<std::string> create_folder_at(Held& held, std::optional<std::string_view> parent_path,
                                          std::string_view name) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  OSTREL_TRY_VOID(recover_properties(held));
  const std::string rel = join_rel(parent_path.value_or(""), name);
  OSTREL_TRY_VOID(refuse_private(rel));
  OSTREL_TRY_VOID(validate_leaf_name(name, rel));
  OSTREL_TRY(assert_admissible_rel(rel));
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(rel, false));
  auto& suppressor = held.state.suppressor;
  // Registered before the folder is made, so the suppressor knows of it by the time it can be seen
  // on disk. If the folder cannot be made the tokens are cancelled, or the registration would
  // stand for a change that never came.
  auto tokens = suppressor.register_structure({rel}, StructureKind::CreateFolder);
  if (auto made = make_dir(parent.dir, parent.leaf, rel); !made) {
    suppressor.cancel_structure(tokens);
    return core::fail(made.error());
  }
  (void)sync_dir(parent.dir, rel);
  return rel;
}

}  // namespace

StoreResult<CreateReceipt> StoreCreation::create_with_initial_identity(
    std::string_view rel_path, std::string_view text, bool exclusive,
    std::optional<std::string> source_revision, std::optional<std::string> object_type,
    std::optional<std::string> initial_stable_id) {
  return create_bytes_with_initial_identity(rel_path, as_bytes(text), exclusive,
                                            std::move(source_revision), std::move(object_type),
                                            std::move(initial_stable_id));
}

StoreResult<CreateReceipt> StoreCreation::create_bytes_with_initial_identity(
    std::string_view rel_path, std::span<const std::uint8_t> bytes, bool exclusive,
    std::optional<std::string> source_revision, std::optional<std::string> object_type,
    std::optional<std::string> initial_stable_id) {
  // Lives outside the lambda so that it outlasts the locked step; the notices are given only after
  // with_held has returned.
  std::optional<PlacedFile> placed;
  auto receipt = with_held(state_, hold_, [&](Held& held) {
    return create(held, rel_path, bytes, exclusive, std::move(source_revision),
                  std::move(object_type), std::move(initial_stable_id), placed);
  });
  // At most one of the two notices below is given: `placed` is filled only when create returns an
  // error.
  StoreNotices notices(state_, hold_);
  if (receipt) notices.document(receipt->object_ref.stable_id, receipt->rel_path, as_text(bytes));
  if (placed) notices.document(placed->stable_id, placed->rel_path, as_text(bytes));
  return receipt;
}

// Answers in three ways. True means the identity stands, already or from this call; false means
// there is nothing to adopt: the identity is not acceptable as an initial one, the folder or file
// is missing, or the bytes differ. Other failures to reach or read the file come back as errors,
// so the caller does not take them for an absent file.
StoreResult<bool> StoreCreation::adopt_interrupted_creation(
    std::string_view rel_path, std::string_view stable_id, std::string_view expected_hash,
    std::optional<std::string> object_type) {
  // The bytes adopted, told to the listeners as a creation's are; none when
  // the identity stood already.
  std::optional<std::vector<std::uint8_t>> found;
  auto adopted = with_held(state_, hold_, [&](Held& held) -> StoreResult<bool> {
    auto& identity = held.data.identity;
    // Makes the call repeatable: after a first call that adopted the file, a second one ends here
    // with true and `found` empty, so the listeners get the path without a text.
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
    // Compared before any identity is assigned, so a file with other content at this path is left
    // as it is.
    if (hash != expected_hash) return false;
    const auto type = object_type ? std::optional<std::string_view>(*object_type) : std::nullopt;
    OSTREL_TRY(identity.assign_initial(rel_path, type, stable_id));
    identity.update_fingerprint(rel_path, hash);
    OSTREL_TRY_VOID(flush_registry(held));
    // As after a creation: an audit that fails now is recovered later.
    (void)kb::initialize_property_audit(held, stable_id);
    // Set only once the registry is saved: a failed flush returns earlier, and no text is
    // announced for it. The bytes can be moved because the hash is already taken.
    found = std::move(*bytes);
    return true;
  });
  StoreNotices notices(state_, hold_);
  if (adopted && *adopted && found) {
    notices.document(stable_id, rel_path, as_text(*found));
  } else if (adopted && *adopted) {
    notices.touched(rel_path);
  }
  return adopted;
}

StoreResult<std::string> StoreCreation::create_folder(std::optional<std::string_view> parent_path,
                                                      std::string_view name) {
  return with_held(state_, hold_,
                   [&](Held& held) { return create_folder_at(held, parent_path, name); });
}

}  // namespace ostrel::kb
