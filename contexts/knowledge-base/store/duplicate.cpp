/*
 * Copies a document or a whole folder tree to a free sibling name and gives the copied documents
 * identities of their own. Both operations settle and check the target path first, register it
 * with the suppressor, write the files, and only then assign identities and flush the registry.
 * Properties come after that flush because they are attached by identity. The bytes written can be
 * handed back to the caller, within a budget for folders, so that they need not be read again.
 */
#include "contexts/knowledge-base/store/duplicate.hpp"

#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/store/structure_paths.hpp"
#include "contexts/knowledge-base/store/structure_properties.hpp"
#include "contexts/knowledge-base/store/structure_steps.hpp"
#include "platform/core/invariant.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;
using core::OrderedJson;

// What a copy keeps of the files it wrote, for the listeners.
struct CopiedSink {
  // Null turns the sink off, so a caller that wants no contents pays for no list.
  std::vector<CopiedFile>* files = nullptr;
  std::uint64_t budget = kCopiedBytesKept;
  void add(std::string rel_path, std::vector<std::uint8_t>&& bytes) {
    if (!files) return;
    // The budget is shared by the whole copy, not granted per file. With 100 bytes left, files of
    // 60, 50 and 40 bytes give kept, dropped, kept. The comparison also keeps the unsigned
    // subtraction from wrapping.
    const bool keep = bytes.size() <= budget;
    if (keep) budget -= bytes.size();
    // A file over budget is still listed, with empty bytes and keep false, so its path reaches the
    // caller.
    files->push_back(CopiedFile{std::move(rel_path),
                                keep ? std::move(bytes) : std::vector<std::uint8_t>(), keep});
  }
};

// Creates the target directory, then copies the entries one by one, calling itself for
// subdirectories. Any failure ends the whole walk. The target must lie outside the source;
// duplicate_folder_at ensures this by choosing a sibling name.
StoreStatus copy_tree_into(const DirFd& source, std::string_view source_rel, const DirFd& parent,
                           std::string_view name, std::string_view target_rel,
                           SelfWriteSuppressor& suppressor, CopiedSink& sink) {
  OSTREL_TRY_VOID(make_dir(parent, name, target_rel));
  auto target = OSTREL_TRY(open_dir_at(parent, name, target_rel));
  for (const auto& entry : OSTREL_TRY(read_dir_entries(source, source_rel))) {
    const std::string from = join_rel(source_rel, entry.name);
    const std::string to = join_rel(target_rel, entry.name);
    // Links are tested first and recreated as links with the same target text, never followed. A
    // relative link between two files of the tree therefore points inside the copy, while an
    // absolute one still points where it did.
    if (entry.stat.is_symlink) {
      auto link = read_link_target(source, entry.name);
      if (!link) {
        return core::fail(
            StoreError::with_path(Code::ReadFailed, "cannot read the symlink to copy it", from));
      }
      OSTREL_TRY_VOID(symlink_at(target, entry.name, *link, to));
    } else if (entry.stat.is_dir) {
      auto sub = OSTREL_TRY(open_dir_at(source, entry.name, from));
      OSTREL_TRY_VOID(copy_tree_into(sub, from, target, entry.name, to, suppressor, sink));
    } else if (entry.stat.is_file) {
      auto bytes = OSTREL_TRY(read_leaf_bytes_bounded(source, entry.name, from, kTextBudget));
      OSTREL_TRY(create_in_dir_bound(target, entry.name, bytes, to, suppressor));
      // Added only once the file has been created, and last, because the move empties bytes.
      sink.add(to, std::move(bytes));
    } else {
      return core::fail(StoreError::with_path(
          Code::WriteFailed, "a fifo, socket or device node cannot be duplicated", from));
    }
  }
  return {};
}

std::string property_gap(std::string_view prefix, const StoreError& error) {
  return std::string(prefix) + error.message();
}

}  // namespace

OrderedJson DuplicateReceipt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["outcome"] = "duplicated";
  // Written as an explicit null when there is no reference, which is the case for every folder
  // copy.
  out["objectRef"] = object_ref ? object_ref->to_json() : OrderedJson(nullptr);
  out["sourceRelPath"] = source_rel_path;
  out["relPath"] = rel_path;
  return out;
}

std::string next_copy_name(const DirFd& dir, std::string_view leaf, std::string_view dir_rel) {
  const auto dot = leaf.rfind('.');
  // A leading dot does not start an extension: ".env" becomes ".env（副本）". Only the last dot
  // counts, so "a.tar.gz" becomes "a.tar（副本）.gz". Folder names are split the same way.
  const bool split = dot != std::string_view::npos && dot != 0;
  const std::string stem(split ? leaf.substr(0, dot) : leaf);
  const std::string ext(split ? leaf.substr(dot) : std::string_view());
  // Named as the program names its other copies: "报告（副本）.md", then
  // "报告（副本 2）.md".
  std::string candidate = stem + "（副本）" + ext;
  // The first pass tests the name without a number; the counter enters only when that is taken, so
  // the sequence runs plain, 2, 3 and onward.
  for (std::uint32_t counter = 2;; ++counter) {
    if (!stat_leaf(dir, candidate, join_rel(dir_rel, candidate))) return candidate;
    candidate = stem + "（副本 " + std::to_string(counter) + "）" + ext;
  }
}

StoreResult<DuplicateReceipt> duplicate_document_at(Held& held, std::string_view stable_id,
                                                    std::vector<std::uint8_t>* copied_bytes) {
  OSTREL_TRY_VOID(structure_preflight(held));
  OSTREL_TRY_VOID(validate_property_manifest(held));
  auto& registry = held.data.identity;
  const std::string source(OSTREL_TRY(registry.require_rel(stable_id)));
  OSTREL_TRY_VOID(refuse_private(source));
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(source, false));
  OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, source));
  auto bytes = OSTREL_TRY(read_leaf_bytes_bounded(parent.dir, parent.leaf, source, kTextBudget));
  const std::string folder(parent_of(source));
  const std::string name = next_copy_name(parent.dir, parent.leaf, folder);
  const std::string copy = join_rel(folder, name);
  OSTREL_TRY_VOID(assert_public_target({copy}));
  OSTREL_TRY(assert_admissible_rel(copy));
  auto& suppressor = held.state.suppressor;
  // Registered before the file appears. The tokens are kept so that a failed create, or a flush
  // failure that has been rolled back, can cancel the registration.
  auto tokens = suppressor.register_structure({copy}, StructureKind::Duplicate);
  auto created = create_in_dir_bound(parent.dir, name, bytes, copy, suppressor);
  if (!created) {
    suppressor.cancel_structure(tokens);
    return core::fail(std::move(created).error());
  }
  structure_step(StructureStep::DuplicateCreated);
  const std::string id = OSTREL_TRY(registry.assign_fresh(copy, std::nullopt));
  // Uses the hash returned by the create, so the new file is not read back.
  registry.update_fingerprint(copy, created->hash);
  OSTREL_TRY_VOID(registry.inherit_attachment_owners(source, copy));
  // Rollback when the identity cannot be persisted: the file is removed first, and only then are
  // the registry entry released and the tokens cancelled. If removal fails, the entry and tokens
  // stay, since the file is still there, and the error names the copy's path.
  if (auto flushed = flush_registry(held); !flushed) {
    if (auto removed = unlink_leaf(parent.dir, name, copy); !removed) {
      return core::fail(StoreError::with_path(removed.error().code(),
                                              "the document was created but its identity could "
                                              "not be persisted, and the file could not be removed",
                                              copy));
    }
    (void)registry.release(copy);
    (void)sync_dir(parent.dir, copy);
    suppressor.cancel_structure(tokens);
    return core::fail(flushed.error());
  }
  structure_step(StructureStep::DuplicateRecorded);
  DuplicateReceipt receipt;
  receipt.object_ref = stat_ref(parent.dir, name, copy, id, nullptr, nullptr);
  // File and identity are already recorded here, so a failure does not undo the copy; the message
  // says the copy exists and its properties are still to be completed.
  if (auto copied = copy_properties(held, stable_id, id); !copied) {
    return core::fail(StoreError::with_path(
        Code::WriteFailed,
        property_gap("副本已创建，属性尚待补全；原文件与属性保留：", copied.error()), copy));
  }
  receipt.source_rel_path = source;
  receipt.rel_path = copy;
  // Moved out at the very end, so a failed call leaves the caller's vector untouched.
  if (copied_bytes) *copied_bytes = std::move(bytes);
  return receipt;
}

StoreResult<DuplicateReceipt> duplicate_folder_at(Held& held, std::string_view rel_path,
                                                  std::vector<CopiedFile>* copied) {
  OSTREL_TRY_VOID(structure_preflight(held));
  OSTREL_TRY_VOID(validate_property_manifest(held));
  const std::string source(rel_path);
  OSTREL_TRY_VOID(refuse_private(source));
  OSTREL_TRY(assert_admissible_rel(source));
  auto parent = OSTREL_TRY(held.scope().descend_to_parent(source, false));
  auto folder = OSTREL_TRY(open_dir_at(parent.dir, parent.leaf, source));
  const std::string container(parent_of(source));
  const std::string name = next_copy_name(parent.dir, parent.leaf, container);
  const std::string copy = join_rel(container, name);
  OSTREL_TRY_VOID(assert_public_target({copy}));
  OSTREL_TRY(assert_admissible_rel(copy));
  auto& suppressor = held.state.suppressor;
  auto tokens = suppressor.register_structure({copy}, StructureKind::Duplicate);
  CopiedSink sink{copied};
  if (auto made = copy_tree_into(folder, source, parent.dir, name, copy, suppressor, sink); !made) {
    suppressor.cancel_structure(tokens);
    return core::fail(std::move(made).error());
  }
  structure_step(StructureStep::DuplicateCreated);
  auto& registry = held.data.identity;
  // Identities for every copied document first, written once; then the
  // properties and attachment owners that hang on them.
  std::vector<std::pair<std::string, std::string>> pairs;  // source path, copy path
  // Walks the registry's paths, not the disk, so a file whose source was untracked is copied but
  // gets no identity here.
  for (const auto& tracked : registry.tracked_descendants(source)) {
    // The slash check keeps a sibling that merely shares the prefix out: "notes2/a.md" is not
    // below "notes".
    OSTREL_ASSERT(tracked.size() > source.size() && tracked.starts_with(source) &&
                  tracked[source.size()] == '/');
    // For source "a/notes" and tracked "a/notes/x/y.md", substr keeps "/x/y.md", giving
    // "a/notes（副本）/x/y.md".
    std::string target = copy + tracked.substr(source.size());
    auto target_parent = held.scope().descend_to_parent(target, false);
    if (!target_parent ||
        !assert_regular_document(target_parent->dir, target_parent->leaf, target)) {
      // A tracked path with no regular document at the copied place is passed over instead of
      // failing the folder.
      continue;
    }
    OSTREL_TRY(registry.assign_fresh(target, std::nullopt));
    pairs.emplace_back(tracked, std::move(target));
  }
  OSTREL_TRY_VOID(flush_registry(held));
  structure_step(StructureStep::DuplicateRecorded);
  for (const auto& [from, to] : pairs) {
    const auto from_id = registry.id_at(from);
    const auto to_id = registry.id_at(to);
    // Properties need both identities, whereas attachment owners are inherited by path either way.
    if (from_id && to_id) {
      if (auto props = copy_properties(held, *from_id, *to_id); !props) {
        return core::fail(StoreError::with_path(
            Code::WriteFailed,
            property_gap("目录副本已部分创建，属性尚待补全；原文件与属性保留：", props.error()),
            copy));
      }
    }
    OSTREL_TRY_VOID(registry.inherit_attachment_owners(from, to));
  }
  // A second flush is needed because the attachment owners were inherited after the first one.
  OSTREL_TRY_VOID(flush_registry(held));
  (void)sync_dir(parent.dir, copy);
  DuplicateReceipt receipt;
  receipt.source_rel_path = source;
  receipt.rel_path = copy;
  return receipt;
}

}  // namespace ostrel::kb
