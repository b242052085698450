/*
 * Computes the whole-file changes that carry one note from a source vault to a target vault. The
 * planner edits in-memory copies of both identity registries and both property manifests, moving
 * the note's entries from one side to the other and stopping at the first collision. Only when all
 * four copies are consistent are they encoded and turned into changes, together with missing
 * attachments and the note's text. Side files are appended to the same kind of list by a separate
 * step, which also records what it read as guards, and a last check measures each change against
 * the staging budget.
 */
#include "contexts/knowledge-base/moves/move_metadata.hpp"

#include <algorithm>
#include <set>

#include "contexts/knowledge-base/attachments/assets.hpp"
#include "contexts/knowledge-base/attachments/video_assets.hpp"
#include "contexts/knowledge-base/editors/table_layout.hpp"
#include "contexts/knowledge-base/properties/front_matter.hpp"
#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"

namespace ostrel::kb::cross_vault_move::metadata {

using Code = StoreErrorCode;

namespace {

// Used where the target already holds something that clashes with the note; states that do not
// hold together go through `recovery` instead.
StoreError conflict(std::string_view message) {
  return StoreError::make(Code::IdentityConflict, message);
}

StoreResult<std::string> encode_registry(const identity::IdentityRegistryFile& file) {
  auto text = identity::encode_registry_file(file);
  if (!text) return core::fail(recovery("identity registry invalid"));
  return std::move(*text);
}

StoreResult<std::string> manifest_bytes(const properties::PropertyManifest& manifest) {
  auto text = properties::encode_manifest(manifest);
  if (!text) return core::fail(recovery("property manifest invalid"));
  return std::move(*text);
}

// The keys named at the top level of the note's front matter, by the one
// scanner every property reader uses.
StoreResult<std::set<std::string>> front_matter_keys(std::string_view text) {
  auto scanned = OSTREL_TRY(properties::scan_front_matter(text));
  std::set<std::string> keys;
  for (const auto& key : scanned.keys) keys.insert(key.key);
  return keys;
}

// The attachment as the note's own readers see it: a playable media file
// is opened as the note's video attachment, anything else is read as its
// image attachment. Their refusals end the plan: a path outside the note's
// attachment folders, an image over 10 MiB, content that is not of the
// type its extension names.
StoreStatus check_attachment(DocumentStore& store, const std::string& path,
                             std::string_view stable_id) {
  if (video_assets::media_extension(path)) {
    auto opened = video_assets::open_video_attachment(store, stable_id, path);
    if (!opened) return core::fail(std::move(opened).error());
    return {};
  }
  auto read = assets::read_image_attachment(store, stable_id, path);
  if (!read) return core::fail(std::move(read).error());
  return {};
}

// Computes the byte count from the length and padding alone, without decoding. Four characters
// stand for three bytes and each trailing '=' takes one off: "QUI=" gives 3 - 1 = 2, "QQ==" gives
// 3 - 2 = 1, and empty text gives 0.
std::uint64_t decoded_size(std::string_view base64) {
  std::uint64_t size = base64.size() / 4 * 3;
  if (!base64.empty() && base64.back() == '=') --size;
  if (base64.size() > 1 && base64[base64.size() - 2] == '=') --size;
  return size;
}

}  // namespace

VaultAccess access(DocumentStore& store) {
  return VaultAccess{store.scope(), store.self_write_suppressor()};
}

// Reads the registry from disk rather than from the store's memory. A missing file is an error
// here, so `plan` has both stores persist their identities before it calls this.
StoreResult<identity::IdentityRegistryFile> registry(DocumentStore& store) {
  auto read = OSTREL_TRY(io::read(access(store), identity::kRegistryPath));
  if (!read) return core::fail(recovery("identity registry missing"));
  auto content = OSTREL_TRY(read->decode());
  auto file = identity::decode_registry_file(content);
  if (!file) return core::fail(recovery("identity registry invalid"));
  return std::move(*file);
}

// Unlike the registry, a missing manifest is a normal state and yields an empty one, so a vault
// that has never saved properties can take part in a move.
StoreResult<properties::PropertyManifest> properties(DocumentStore& store) {
  auto read = OSTREL_TRY(io::read(access(store), properties::kManifestFile));
  if (!read) return properties::PropertyManifest::empty(properties::kVaultScopeName);
  auto content = OSTREL_TRY(read->decode());
  // The store's own budget: a manifest the vault can save, it can also move.
  if (content.size() > properties::kManifestBudget) {
    return core::fail(recovery("property manifest exceeds budget"));
  }
  auto manifest = properties::decode_manifest(content);
  if (!manifest) return core::fail(recovery("property manifest invalid"));
  OSTREL_TRY_VOID(manifest->validate());
  return std::move(*manifest);
}

// The four copies `s`, `t` (registries) and `p`, `q` (manifests) are changed step by step, while
// the vault files they came from stay as they are. An early return therefore drops a half-edited
// plan without leaving anything to undo.
StoreResult<std::vector<Change>> plan(const Side& source, const Side& target,
                                      const MoveRequest& request, const SourceNote& note,
                                      std::string_view target_path,
                                      const std::optional<SemanticPlan>& semantic_plan) {
  const std::string& id = request.stable_id;
  OSTREL_TRY(source.store.ensure_identity_persisted());
  OSTREL_TRY(target.store.ensure_identity_persisted());
  auto s = OSTREL_TRY(registry(source.store));
  auto t = OSTREL_TRY(registry(target.store));
  // The files just read must belong to the same vault instances as the open stores; otherwise the
  // plan would be built on a registry that was swapped underneath them.
  if (s.vault_instance_id != source.store.vault_instance_id() ||
      t.vault_instance_id != target.store.vault_instance_id()) {
    return core::fail(recovery("identity registry changed externally"));
  }
  auto found = s.entries.find(note.rel_path);
  if (found == s.entries.end()) return core::fail(recovery("source identity missing"));
  // Copied, not referenced: the erase below destroys the map element, and the entry is still
  // needed for the target registry.
  identity::IdentityEntry entry = found->second;
  if (entry.stable_id != id) return core::fail(recovery("source identity changed"));
  s.entries.erase(found);
  const auto holds_id = [](const identity::IdentityRegistryFile& file, std::string_view sid) {
    return std::any_of(file.entries.begin(), file.entries.end(),
                       [&](const auto& e) { return e.second.stable_id == sid; });
  };
  // An id may be taken in two ways, as the identity of an entry or as an alias pointing to another
  // note. Either one would make the id ambiguous after the move.
  if (holds_id(t, id) || t.reference_aliases.contains(id)) {
    return core::fail(conflict("目标库已持有该笔记身份或别名；未移动"));
  }
  // This looks at the registry, not at the disk: a path can still be reserved for another
  // identity.
  if (t.entries.contains(target_path)) {
    return core::fail(conflict("目标位置保留了另一身份；请选其他名称"));
  }
  // The aliases are collected first because erasing from the map while the range loop walks it
  // would invalidate the loop's iterator.
  std::vector<std::string> aliases;
  for (const auto& [alias, owner] : s.reference_aliases) {
    if (owner == id) aliases.push_back(alias);
  }
  // Each alias of the note must be free in the target both as an alias and as an identity. It then
  // changes sides, so old references to it resolve in the target and no longer in the source.
  for (const auto& alias : aliases) {
    if (t.reference_aliases.contains(alias) || holds_id(t, alias)) {
      return core::fail(conflict("目标库存在引用别名冲突"));
    }
    s.reference_aliases.erase(alias);
    t.reference_aliases[alias] = id;
  }
  if (auto owners = s.attachment_owner_aliases.find(id);
      owners != s.attachment_owner_aliases.end()) {
    t.attachment_owner_aliases[id] = owners->second;
    s.attachment_owner_aliases.erase(owners);
  }
  t.entries[std::string(target_path)] = entry;
  // Both registries changed, so both revisions go up by one, even when the note had no aliases.
  ++s.revision;
  ++t.revision;

  struct Planned {
    std::string path;
    std::string content;
  };
  std::vector<Planned> attachments;
  if (semantic_plan) {
    // The limits are inclusive: 500 reference edits and 100 attachments pass, 501 or 101 are
    // refused before any attachment is read.
    if (semantic_plan->reference_edits.size() > kMaxReferenceEdits ||
        semantic_plan->managed_attachments.size() > kMaxManagedAttachments) {
      return core::fail(recovery("move exceeds bounded modification set"));
    }
    for (const auto& path : semantic_plan->managed_attachments) {
      // The path comes from the caller's plan, so it is checked before it is used to open anything
      // in either vault.
      OSTREL_TRY(assert_admissible_rel(path));
      OSTREL_TRY_VOID(check_attachment(source.store, path, id));
      auto read = OSTREL_TRY(io::read(access(source.store), path));
      if (!read) return core::fail(recovery("referenced attachment missing"));
      auto content = OSTREL_TRY(read->decode());
      auto there = OSTREL_TRY(io::read(access(target.store), path));
      const auto slash = path.rfind('/');
      if (slash == std::string::npos)
        return core::fail(recovery("invalid managed attachment path"));
      // The folder is registered before the comparison below, so the target also learns of it when
      // the file is already there and no change is planned. For "a/b/pic.png" the folder is "a/b".
      t.managed_attachment_dirs.insert(path.substr(0, slash));
      if (there) {
        // Equal bytes need no change; different bytes under the same path are refused, since a
        // published change must not overwrite the target's file.
        if (there->hash == read->hash) continue;
        return core::fail(
            StoreError::with_path(Code::TargetExists, "目标附件冲突，不能覆盖", path));
      }
      attachments.push_back({path, std::move(content)});
    }
  } else if (note.text.find("[[") != std::string::npos ||
             note.text.find("](") != std::string::npos ||
             note.text.find("]: ") != std::string::npos) {
    return core::fail(StoreError::make(Code::Unsupported, "引用尚未完成安全预检，不能移动"));
  }

  auto p = OSTREL_TRY(properties(source.store));
  auto q = OSTREL_TRY(properties(target.store));
  if (q.documents.contains(id)) return core::fail(conflict("目标属性中已有该身份"));
  // Gathers the property keys the note depends on, from its manifest entry and from its front
  // matter, so that only those custom definitions travel and the target is not filled with
  // unrelated ones.
  std::set<std::string> used;
  const auto entry_of = p.documents.find(id);
  if (entry_of != p.documents.end()) {
    const auto& doc = entry_of->second;
    // A key counts as used even if it has no value: being hidden, shown, ordered, pinned or
    // overridden also refers to its definition.
    for (const auto& [key, value] : doc.values) used.insert(key);
    used.insert(doc.overrides.begin(), doc.overrides.end());
    used.insert(doc.hidden.begin(), doc.hidden.end());
    used.insert(doc.shown.begin(), doc.shown.end());
    used.insert(doc.order.begin(), doc.order.end());
    used.insert(doc.pinned.begin(), doc.pinned.end());
  }
  auto named = OSTREL_TRY(front_matter_keys(note.text));
  // Front matter keys matter only when the source has a custom definition for them; other keys
  // have no definition here to carry.
  for (const auto& definition : p.custom_definitions) {
    if (named.contains(definition.key)) used.insert(definition.key);
  }
  for (const auto& definition : p.custom_definitions) {
    if (!used.contains(definition.key)) continue;
    // Fetched anew in each round because the round before may have added a definition to `q`.
    const auto visible = q.definitions();
    auto same_key = std::find_if(visible.begin(), visible.end(),
                                 [&](const auto& d) { return d.key == definition.key; });
    if (same_key == visible.end()) {
      q.custom_definitions.push_back(definition);
    } else if (!(*same_key == definition)) {
      return core::fail(conflict("属性 " + definition.key + " 的类型、选项或语义冲突"));
    }
  }
  // This must come before the erase from `p`, which invalidates `entry_of`. A note without a
  // manifest entry gets none in the target either.
  if (entry_of != p.documents.end()) q.documents[id] = entry_of->second;
  ++q.manifest_revision;
  // The merged manifest is checked as a whole, since definitions that were valid in the source may
  // break a rule together with those of the target.
  OSTREL_TRY_VOID(q.validate());
  p.documents.erase(id);
  ++p.manifest_revision;
  OSTREL_TRY_VOID(p.validate());

  const auto s_bytes = OSTREL_TRY(encode_registry(s));
  const auto t_bytes = OSTREL_TRY(encode_registry(t));
  const auto q_bytes = OSTREL_TRY(manifest_bytes(q));
  const auto p_bytes = OSTREL_TRY(manifest_bytes(p));
  const auto src = access(source.store);
  const auto dst = access(target.store);
  const auto src_instance = source.store.vault_instance_id();
  const auto dst_instance = target.store.vault_instance_id();
  std::vector<Change> out;
  // Binds each change to its side: the vault access, instance id and `recentId` are picked
  // together, so a path can't be paired with the wrong vault.
  auto add = [&](bool to_target, std::string_view path, std::string_view bytes) -> StoreStatus {
    auto change =
        OSTREL_TRY(to_target ? Change::make(dst, dst_instance, target.recent_id, path, bytes)
                             : Change::make(src, src_instance, source.recent_id, path, bytes));
    out.push_back(std::move(change));
    return {};
  };
  OSTREL_TRY_VOID(add(false, identity::kRegistryPath, s_bytes));
  OSTREL_TRY_VOID(add(true, identity::kRegistryPath, t_bytes));
  OSTREL_TRY_VOID(add(true, properties::kManifestFile, q_bytes));
  OSTREL_TRY_VOID(add(false, properties::kManifestFile, p_bytes));
  // The backup copies get the very bytes of the registries planned above, so registry and backup
  // agree after the move.
  OSTREL_TRY_VOID(add(false, identity::kRegistryBackupPath, s_bytes));
  OSTREL_TRY_VOID(add(true, identity::kRegistryBackupPath, t_bytes));
  for (const auto& attachment : attachments) {
    OSTREL_TRY_VOID(add(true, attachment.path, attachment.content));
  }
  // The note comes last in the list, after the metadata and attachments it relies on. With a
  // semantic plan its text is the planned one, in which references may be rewritten.
  OSTREL_TRY_VOID(add(true, target_path, semantic_plan ? semantic_plan->source_text : note.text));
  return out;
}

// Gathers the paths first, then handles them all in one loop; a side file keeps its relative path
// in the target because the path is built from the stable id, which does not change.
StoreStatus append_sidecars(const Side& source, const Side& target, const MoveRequest& request,
                            const SourceNote& note,
                            const std::optional<SemanticPlan>& semantic_plan,
                            std::vector<Change>& changes, std::vector<ReadGuard>& guards) {
  const std::string& id = request.stable_id;
  const VaultScope& scope = source.store.scope();
  std::vector<std::string> paths;
  const std::string versions_dir = std::string(versions::kVersionsRoot) + "/" + id + "/";
  for (const auto& version : OSTREL_TRY(versions::list(scope, id))) {
    // The bytes are dropped on purpose: the read only proves that each listed version is readable,
    // so a bad one stops the move here.
    OSTREL_TRY(versions::read_bytes(scope, id, version.version_id));
    paths.push_back(versions_dir + version.version_id);
    if (version.pinned) {
      paths.push_back(versions_dir + version.version_id + std::string(versions::kPinSuffix));
    }
  }
  // Through the layout store: a legacy layout becomes the by-id file that
  // travels, and one that does not read stops the move before it starts.
  OSTREL_TRY(table_layout::read_table_layout(source.store, id));
  paths.push_back(table_layout::layout_file(id));
  const auto draft_path = OSTREL_TRY(versions::path(id));
  auto draft = OSTREL_TRY(versions::read_at(scope, draft_path));
  paths.push_back(draft_path);

  const auto src = access(source.store);
  const auto dst = access(target.store);
  const auto src_instance = source.store.vault_instance_id();
  const auto dst_instance = target.store.vault_instance_id();
  for (const auto& path : paths) {
    auto read = OSTREL_TRY(io::read(src, path));
    // Recorded before the skip below, so a file that is absent is guarded as absent and not just
    // left out.
    guards.push_back(ReadGuard{source.recent_id, src_instance, path, read});
    if (!read) continue;
    auto there = OSTREL_TRY(io::read(dst, path));
    auto content = OSTREL_TRY(read->decode());
    // Only a draft whose note text is rewritten by the plan needs new content. If the planned text
    // equals the current one, the sidecar travels byte for byte.
    if (path == draft_path && semantic_plan && draft && semantic_plan->source_text != note.text) {
      // A pending revision is a difference between baseline and draft. Rebasing sets both to the
      // rewritten text, which would lose that difference, so the move is refused instead.
      if (draft->state.baseline != draft->state.draft) {
        return core::fail(StoreError::make(
            Code::Unsupported, "笔记有待处理修订，且移动需要重写引用；请先处理修订后移动"));
      }
      versions::RevisionDraft rebased;
      rebased.version = draft->state.version;
      rebased.mode = draft->state.mode;
      rebased.baseline = semantic_plan->source_text;
      rebased.draft = semantic_plan->source_text;
      // The hash must be that of the text the note will have in the target, or the draft would not
      // match its own note there.
      rebased.base_hash = content_hash(semantic_plan->source_text);
      auto encoded = versions::encode(rebased);
      if (!encoded) return core::fail(recovery("cannot encode revision sidecar"));
      content = std::move(*encoded);
    }
    if (there) {
      // Compares the content to be written, not the source bytes, so a rebased draft matches only
      // a target file that is already rebased.
      if (there->hash == content_hash(content)) continue;
      return core::fail(StoreError::with_path(
          Code::IdentityConflict, "目标库存在同身份的版本或编辑记录，请先检查冲突", path));
    }
    auto change = OSTREL_TRY(Change::make(dst, dst_instance, target.recent_id, path, content));
    changes.push_back(std::move(change));
  }
  return {};
}

StoreStatus check_staging_budget(const std::vector<Change>& changes) {
  for (const auto& change : changes) {
    // Each change is measured alone, not the sum, and by its decoded size, as `after` is base64
    // and about a third longer. A size equal to the budget passes.
    if (decoded_size(change.after) > kStagingBudget) {
      return core::fail(
          StoreError::with_path(Code::TooLarge, kStagingBudgetMessage, change.rel_path));
    }
  }
  return {};
}

}  // namespace ostrel::kb::cross_vault_move::metadata
