/*
 * Carries out renames and moves of documents and folders as one sequence: work out the old and new
 * path, check both, open the parent folders, rename, then do the bookkeeping. The four entry
 * points differ in how they find the paths and in what they check; each hands a Step to one shared
 * function that does the rename itself. Held supplies what they share: the vault scope, the
 * identity registry and the suppressor. An error returned by an entry point comes from before the
 * rename took effect; after it, trouble can only show up as a notice in the receipt.
 */
#include "contexts/knowledge-base/store/rename_move.hpp"

#include "contexts/knowledge-base/store/navigation_order.hpp"
#include "contexts/knowledge-base/store/store_notices.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/store/structure_paths.hpp"
#include "contexts/knowledge-base/store/structure_properties.hpp"
#include "contexts/knowledge-base/store/structure_steps.hpp"
#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;
using core::OrderedJson;

// Both receipts end with these three keys, and a receipt without a ref still carries objectRef, as
// null.
void put_common(OrderedJson& out, const std::optional<VaultDocumentObjectRefV1>& ref,
                const std::string& previous, const std::string& rel) {
  out["objectRef"] = ref ? ref->to_json() : OrderedJson(nullptr);
  out["previousRelPath"] = previous;
  out["relPath"] = rel;
}

// Keeps whichever notices exist: "A" and "B" give "A；B", one alone is returned as it is, and two
// absent ones give nullopt, so the receipt leaves the key out.
std::optional<std::string> joined(std::optional<std::string> first,
                                  std::optional<std::string> second) {
  if (first && second) return *first + "；" + *second;
  return first ? first : second;
}

// The one exclusive rename, between its registration and its bookkeeping.
struct Step {
  // The folders and names are borrowed, so the caller's open folders and path strings must outlive
  // the step.
  const DirFd& from_dir;
  std::string_view from_leaf;
  const DirFd& to_dir;
  std::string_view to_leaf;
  std::string_view from_rel;
  std::string_view to_rel;
  StructureKind kind;
  // Null skips the comparison with what the caller last saw.
  const FileIdentitySnapshot* expected = nullptr;
  bool is_document = false;
};

// Order matters here: register, compare, rename, notify, sync, then carry the identity. Each
// failure path cancels the registration, and once the rename has succeeded the function can only
// return success.
StoreStatus commit_rename(Held& held, const Step& step) {
  auto& suppressor = held.state.suppressor;
  // Registered under both paths before the disk changes, so the registration already stands when
  // the rename happens.
  auto tokens = suppressor.register_structure(
      {std::string(step.from_rel), std::string(step.to_rel)}, step.kind);
  structure_step(StructureStep::RenameRegistered);
  // Compared as late as possible, after the registration and directly before the rename, to keep
  // the gap between check and rename short.
  if (step.expected) {
    if (!check_leaf(step.from_dir, step.from_leaf, *step.expected)) {
      suppressor.cancel_structure(tokens);
      return core::fail(
          StoreError::with_path(Code::WriteFailed, "source changed before rename", step.from_rel));
    }
  }
  if (auto moved =
          rename_exclusive(step.from_dir, step.from_leaf, step.to_dir, step.to_leaf, step.to_rel);
      !moved) {
    suppressor.cancel_structure(tokens);
    // An occupied target gets one fixed message with the target path; other failures pass through
    // unchanged.
    if (moved.error().code() == Code::TargetExists) {
      return core::fail(
          StoreError::with_path(Code::TargetExists, "target already exists", step.to_rel));
    }
    return moved;
  }
  structure_step(StructureStep::RenameCommitted);
  StoreNotices(held.state, nullptr)
      .visible({VisibleChange::Kind::Moved, step.to_rel, step.from_rel, step.is_document, {}});
  // Only the folder that received the entry, before the registry records
  // it: the entry is durable where it now stands.
  (void)sync_dir(step.to_dir, step.to_rel);
  // The registry is flushed only when carrying the identity reports true.
  if (held.data.identity.carry_through_rename(step.from_rel, step.to_rel))
    (void)flush_registry(held);
  structure_step(StructureStep::RenameRecorded);
  return {};
}

// An absent destination and an empty one both mean the vault root.
std::string destination_of(std::optional<std::string_view> destination) {
  return std::string(destination.value_or(""));
}

}  // namespace

OrderedJson RenameReceipt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["outcome"] = "renamed";
  if (properties_notice) out["propertiesNotice"] = *properties_notice;
  put_common(out, object_ref, previous_rel_path, rel_path);
  return out;
}

OrderedJson MoveReceipt::to_json() const {
  OrderedJson out = OrderedJson::object();
  if (properties_notice) out["propertiesNotice"] = *properties_notice;
  out["outcome"] = "moved";
  put_common(out, object_ref, previous_rel_path, rel_path);
  return out;
}

// The document stays in its folder, so one open parent serves as both source and target: renaming
// "a/x.md" to "y.md" gives "a/y.md".
StoreResult<RenameReceipt> rename_document_at(Held& held, std::string_view stable_id,
                                              std::string_view new_name,
                                              const FileIdentitySnapshot* expected) {
  OSTREL_TRY_VOID(structure_preflight(held));
  OSTREL_TRY_VOID(validate_property_manifest(held));
  // Kept as an own string because the old path is still needed after the registry has moved the
  // identity to the new one.
  const std::string from(OSTREL_TRY(held.data.identity.require_rel(stable_id)));
  OSTREL_TRY_VOID(refuse_private(from));
  const std::string to = join_rel(parent_of(from), new_name);
  OSTREL_TRY_VOID(assert_public_target({to}));
  OSTREL_TRY_VOID(validate_leaf_name(new_name, to));
  OSTREL_TRY(assert_admissible_rel(to));
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(from, false));
  OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, from));
  OSTREL_TRY_VOID(commit_rename(held, Step{parent.dir, parent.leaf, parent.dir, new_name, from, to,
                                           StructureKind::Rename, expected, true}));
  RenameReceipt receipt;
  // Taken under the new name through the folder already open, since the old name is gone by now.
  receipt.object_ref = stat_ref(parent.dir, new_name, to, stable_id, nullptr, nullptr);
  auto order_notice = relocate_navigation_order(held, from, to);
  std::optional<std::string> audit_notice;
  // The file already has its new name, so a failed audit update becomes a notice that says so.
  if (auto audit = touch_property_audit(held, stable_id); !audit)
    audit_notice = "文件已改名，审计更新失败：" + audit.error().message();
  receipt.properties_notice = joined(std::move(order_notice), std::move(audit_notice));
  receipt.previous_rel_path = from;
  receipt.rel_path = to;
  return receipt;
}

StoreResult<RenameReceipt> rename_folder_at(Held& held, std::string_view rel_path,
                                            std::string_view new_name) {
  OSTREL_TRY_VOID(structure_preflight(held));
  const std::string from(rel_path);
  const std::string to = join_rel(parent_of(from), new_name);
  OSTREL_TRY_VOID(assert_public_target({from, to}));
  OSTREL_TRY(assert_admissible_rel(from));
  OSTREL_TRY_VOID(validate_leaf_name(new_name, to));
  OSTREL_TRY(assert_admissible_rel(to));
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(from, false));
  // The opened folder is not kept; the call only makes sure that the source opens as a directory.
  OSTREL_TRY(open_dir_at(parent.dir, parent.leaf, from));
  OSTREL_TRY_VOID(commit_rename(
      held, Step{parent.dir, parent.leaf, parent.dir, new_name, from, to, StructureKind::Rename}));
  RenameReceipt receipt;
  // No ref is set for a folder, and the order notice is the only one possible.
  receipt.properties_notice = relocate_navigation_order(held, from, to);
  receipt.previous_rel_path = from;
  receipt.rel_path = to;
  return receipt;
}

StoreResult<MoveReceipt> move_document_to(Held& held, std::string_view stable_id,
                                          std::optional<std::string_view> destination) {
  OSTREL_TRY_VOID(structure_preflight(held));
  std::string from(OSTREL_TRY(held.data.identity.require_rel(stable_id)));
  const std::string dest = destination_of(destination);
  OSTREL_TRY_VOID(assert_public_target({from, dest}));
  // The root has no path of its own to check, so an empty destination skips this.
  if (!dest.empty()) OSTREL_TRY(assert_admissible_rel(dest));
  const std::string leaf(leaf_of(from));
  std::string to = join_rel(dest, leaf);
  OSTREL_TRY_VOID(refuse_private(to));
  OSTREL_TRY(assert_admissible_rel(to));
  auto old_parent = OSTREL_TRY(held.scope().descend_to_parent(from, false));
  OSTREL_TRY(assert_regular_document(old_parent.dir, old_parent.leaf, from));
  // The parent of the new path is the destination folder, so a destination that cannot be opened
  // stops the move here.
  auto new_parent = OSTREL_TRY(held.scope().descend_to_parent(to, false));
  OSTREL_TRY_VOID(commit_rename(held, Step{old_parent.dir, leaf, new_parent.dir, leaf, from, to,
                                           StructureKind::Move, nullptr, true}));
  MoveReceipt receipt;
  receipt.object_ref = stat_ref(new_parent.dir, leaf, to, stable_id, nullptr, nullptr);
  receipt.properties_notice = relocate_navigation_order(held, from, to);
  // The strings are given away only now, because the step and the order relocation above still
  // read them.
  receipt.previous_rel_path = std::move(from);
  receipt.rel_path = std::move(to);
  return receipt;
}

StoreResult<MoveReceipt> move_folder_to(Held& held, std::string_view rel_path,
                                        std::optional<std::string_view> destination) {
  OSTREL_TRY_VOID(structure_preflight(held));
  std::string from(rel_path);
  const std::string dest = destination_of(destination);
  const std::string leaf(leaf_of(from));
  std::string to = join_rel(dest, leaf);
  OSTREL_TRY_VOID(assert_public_target({from, dest, to}));
  OSTREL_TRY(assert_admissible_rel(from));
  if (!dest.empty()) OSTREL_TRY(assert_admissible_rel(dest));
  OSTREL_TRY(assert_admissible_rel(to));
  // The added slash limits the match to real descendants: moving "a/b" to "a/b" or "a/b/c" is
  // refused, while "a/bc" is allowed.
  if (dest == from || dest.starts_with(from + "/"))
    return core::fail(StoreError::with_path(Code::Internal, std::string(kIntoItself), to));
  auto old_parent = OSTREL_TRY(held.scope().descend_to_parent(from, false));
  OSTREL_TRY(open_dir_at(old_parent.dir, old_parent.leaf, from));
  auto new_parent = OSTREL_TRY(held.scope().descend_to_parent(to, false));
  OSTREL_TRY_VOID(commit_rename(
      held, Step{old_parent.dir, leaf, new_parent.dir, leaf, from, to, StructureKind::Move}));
  MoveReceipt receipt;
  receipt.properties_notice = relocate_navigation_order(held, from, to);
  receipt.previous_rel_path = std::move(from);
  receipt.rel_path = std::move(to);
  return receipt;
}

}  // namespace ostrel::kb
