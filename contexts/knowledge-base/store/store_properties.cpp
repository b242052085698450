// The store's property operations: the lifecycle hooks of its structural
// operations, and the reads, patches and listing the property commands run.
#include "contexts/knowledge-base/store/store_properties.hpp"

#include "contexts/knowledge-base/properties/front_matter.hpp"
#include "contexts/knowledge-base/properties/property_actions.hpp"
#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/properties/property_snapshot.hpp"
#include "contexts/knowledge-base/properties/property_validation.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {
namespace {

namespace props = properties;
using Code = StoreErrorCode;

// Bounds of one listing, in folders opened and documents returned. Going past either fails the
// whole listing; it is never cut short silently.
constexpr std::size_t kListDirectories = 100;
constexpr std::size_t kListDocuments = 500;

// The returned function holds `held` by reference, so it may be called only while that held store
// is alive.
props::SourceHashOf hash_of(Held& held) {
  return [&held](std::string_view id) { return source_hash_of(held, id); };
}

StoreResult<props::LoadedManifest> vault_manifest(
    Held& held, props::ManifestUse use = props::ManifestUse::Read) {
  return props::manifest_at(held.scope(), props::kManifestFile, props::kVaultScopeName, use);
}

// Loads, changes and commits the manifest under the vault's lock, without a
// journal. With `only_entry`, the change touched that document's entry and
// the revision alone: only that entry is checked and encoded again.
template <class Change>
StoreStatus edit_manifest(Held& held, Change&& change,
                          std::optional<std::string_view> only_entry = std::nullopt) {
  // The lock and the recovery come before the load, so the change is applied to a settled
  // manifest. The lock stays in `locked` until the commit has returned.
  auto locked = OSTREL_TRY(props::lock_and_recover(held.scope(), {}, hash_of(held)));
  // Kept in the held data until take_property_notice collects it; a later recovery's notice
  // replaces one not yet taken.
  if (locked.notice) held.data.property_notice = locked.notice->message;
  auto loaded = OSTREL_TRY(vault_manifest(held, props::ManifestUse::Edit));
  // An error from `change` returns here, before the manifest is encoded or committed.
  OSTREL_TRY_VOID(change(loaded.manifest));
  // A caller that names `only_entry` while changing another entry would break the short encoding,
  // which relies on the rest being as loaded.
  auto encoding = OSTREL_TRY(only_entry ? props::encoded_after_entry(loaded, *only_entry)
                                        : props::encoded_laid_out(loaded.manifest));
  return props::commit_edit(held.scope(), props::kManifestFile, std::move(loaded),
                            std::move(encoding));
}

// With `created`, both pairs get the same author and time; without it, the creation stamp is left
// as it was and only the update moves.
void stamp(props::PropertyAudit& audit, std::uint64_t now, bool created) {
  if (created) {
    audit.created_by = std::string(props::kLocalAuthor);
    audit.created_at = now;
  }
  audit.updated_by = std::string(props::kLocalAuthor);
  audit.updated_at = now;
}

// One read of a document: `hash` is taken over `text`, while `modified_ms` comes from the status
// found before the bytes were read.
struct TextRead {
  Located at;
  std::string text;
  std::string hash;
  std::uint64_t modified_ms = 0;
};

// Serves Markdown notes and the audit of new documents. Content that is not UTF-8 or is over the
// text budget is an error, never a shortened text.
StoreResult<TextRead> read_text(Held& held, std::string_view stable_id) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  auto at = OSTREL_TRY(locate(held, stable_id));
  // The revision hint is built from this time, so a document without one is refused before its
  // bytes are read.
  if (!at.stat.modified_ms) {
    return core::fail(StoreError::with_path(
        Code::ReadFailed, "the filesystem reports no modification time for the document", at.rel));
  }
  const auto modified = *at.stat.modified_ms;
  auto bytes = OSTREL_TRY(read_bounded(at.parent.dir, at.parent.leaf, at.rel, kTextBudget,
                                       "the document is larger than the read budget"));
  std::string text(bytes.begin(), bytes.end());
  if (!core::is_valid_utf8(text)) {
    return core::fail(
        StoreError::with_path(Code::ReadFailed, "the document is not valid UTF-8", at.rel));
  }
  // Hashed before the text is moved into the result.
  auto hash = content_hash(text);
  return TextRead{std::move(at), std::move(text), std::move(hash), modified};
}

// Joins the manifest with the document's present state. Markdown is read in full and identified by
// its content hash; other documents are identified by time and size, without being opened for
// their bytes. Both kinds give the token that patch later compares as the expected source.
StoreResult<props::PropertySnapshot> read_snapshot(Held& held, std::string_view stable_id) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  // Recovery runs before the manifest is loaded below, so the snapshot does not show a manifest
  // that a pending journal would still change.
  OSTREL_TRY_VOID(recover_properties(held));
  auto at = OSTREL_TRY(locate(held, stable_id));
  auto loaded = OSTREL_TRY(vault_manifest(held));
  if (props::is_md(at.rel)) {
    // read_text locates the document again, so the path used below is the one that belongs to the
    // text, from `read.at`.
    auto read = OSTREL_TRY(read_text(held, stable_id));
    // Size and hint are computed before the text is moved into the snapshot's input.
    const auto size = read.text.size();
    const auto hint = hint_of(read.modified_ms, size);
    return props::snapshot(loaded.manifest, {stable_id, read.at.rel, read.hash, hint, size,
                                             read.modified_ms, std::move(read.text)});
  }
  if (!at.stat.byte_size || !at.stat.modified_ms) {
    return core::fail(
        StoreError::with_path(Code::ReadFailed, "document metadata unavailable", at.rel));
  }
  // For time 1700000000000 and size 42 the token is "1700000000000:42" and the source hash
  // "revision:1700000000000:42". The prefix keeps it apart from a content hash.
  const auto token = hint_of(*at.stat.modified_ms, *at.stat.byte_size);
  const auto parts = props::read_revision_token(token);
  return props::snapshot(loaded.manifest, {stable_id, at.rel, "revision:" + token, token,
                                           parts.byte_size, parts.modified_ms, std::nullopt});
}

// The front matter an action writes, in the order it is written.
StoreResult<std::string> patched_source(const std::string& source,
                                        const props::PropertyAction& action) {
  std::string text = source;
  if (const auto* set = std::get_if<props::SetValue>(&action.variant)) {
    return props::patch_frontmatter(text, set->key, set->value);
  }
  if (const auto* restore = std::get_if<props::RestoreExtracted>(&action.variant)) {
    return props::patch_frontmatter(text, restore->key, std::nullopt);
  }
  // Each step patches the text the previous one returned, so a key found in both lists ends with
  // the value from `unknown_frontmatter`. A failure at any key drops the whole text, and nothing
  // has been written yet.
  if (const auto* import = std::get_if<props::Import>(&action.variant)) {
    for (const auto& [key, value] : import->values)
      text = OSTREL_TRY(props::patch_frontmatter(text, key, value));
    for (const auto& [key, value] : import->unknown_frontmatter)
      text = OSTREL_TRY(props::patch_frontmatter(text, key, value));
  }
  // Other actions leave the source as it is, which patch takes as a change of the manifest alone.
  return text;
}

StoreError conflict_error(const VaultWriteConflict& conflict) {
  return props::invalid(conflict.message);
}

// A rewritten text put in place whose folder sync failed.
struct PlacedText {
  std::string rel_path;
  std::string text;
};

// Applies one action to the document the caller last saw. The two expected values come from that
// earlier snapshot, and both must still match. If the action alters the front matter, text and
// manifest go through save_text_with together; otherwise only the manifest is edited. `placed` can
// be filled even though the call returns an error.
StoreResult<props::PropertySnapshot> patch(Held& held, std::string_view stable_id,
                                           std::uint64_t expected_revision,
                                           std::string_view expected_source,
                                           const props::PropertyAction& action,
                                           std::optional<PlacedText>& placed) {
  auto current = OSTREL_TRY(read_snapshot(held, stable_id));
  const auto stale = [] {
    return core::fail(props::invalid("PROPERTY_CONFLICT: 文档或属性已变化；请重新加载后比较"));
  };
  // Refuses early, before any text is patched. The revision is compared again inside `edit`, since
  // the property lock is not yet held by this function here.
  if (current.manifest_revision != expected_revision || current.source_hash != expected_source)
    return stale();
  const bool markdown = current.markdown.has_value();
  const auto now = props::now_ms();
  // Applied to the manifest as it is under the lock; one that moved on since
  // the snapshot is the same stale conflict.
  ManifestEdit edit = [&](props::PropertyManifest& manifest) -> StoreStatus {
    if (manifest.manifest_revision != expected_revision) return stale();
    return manifest.apply(stable_id, action, markdown, now);
  };
  std::optional<std::string> rewritten;
  if (markdown) {
    auto text = OSTREL_TRY(patched_source(*current.markdown, action));
    // A patch that yields the same text counts as no rewrite, so the file is not saved again for
    // it.
    if (text != *current.markdown) rewritten = std::move(text);
  }
  if (!rewritten) {
    // No single entry is named here, so the whole manifest is checked and encoded.
    OSTREL_TRY_VOID(edit_manifest(held, edit));
  } else {
    std::optional<std::string> placed_rel;
    // The snapshot's hash goes along as the text the patch was based on; a document changed since
    // then can come back as a write conflict.
    auto saved =
        save_text_with(held, stable_id, *rewritten, current.source_hash, &edit, &placed_rel);
    // This must stand before the next line, which returns the save's error and would lose the
    // path.
    if (placed_rel) placed = PlacedText{std::move(*placed_rel), *rewritten};
    auto outcome = OSTREL_TRY(std::move(saved));
    if (const auto* conflict = std::get_if<VaultWriteConflict>(&outcome.value))
      return core::fail(conflict_error(*conflict));
    const auto& written = std::get<WrittenOutcome>(outcome.value);
    // The save itself succeeded, but this notice means that the properties part did not fully
    // follow, so the patch reports an error. Notices with another beginning do not fail the patch.
    if (written.properties_notice &&
        written.properties_notice->starts_with("PROPERTY_PARTIAL_COMMIT: "))
      return core::fail(props::invalid(*written.properties_notice));
  }
  // Read afresh, so the caller gets the new revision and source hash, which its next patch must
  // pass as the expected values.
  return read_snapshot(held, stable_id);
}

// Walks the folders with an explicit stack, starting from "" for the root. Each folder taken from
// the stack is listed once; its subfolders are pushed and its documents read as snapshots. The
// result follows the walk and is not sorted.
StoreResult<std::vector<props::PropertySnapshot>> list_all(Held& held) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
  OSTREL_TRY_VOID(recover_properties(held));
  std::vector<props::PropertySnapshot> out;
  std::vector<std::string> stack{""};
  std::size_t listed = 0;
  while (!stack.empty()) {
    // Tested before a folder is opened: 100 folders pass, and a 101st still on the stack fails the
    // listing.
    if (listed == kListDirectories)
      return core::fail(props::invalid("属性查找目录超过本轮上限，请缩小知识库"));
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    ++listed;
    auto rows = OSTREL_TRY(list_level(
        held, dir.empty() ? std::nullopt : std::optional<std::string_view>(dir),
        [](std::string_view) { return true; }, true));
    for (const auto& row : rows) {
      if (row.directory) {
        stack.push_back(row.rel_path);
        continue;
      }
      // Without an object reference there is no stable id to read the row by.
      if (!row.object_ref) continue;
      // Tested before the read, so 500 snapshots are allowed and one more candidate row fails,
      // even if that document has since gone.
      if (out.size() == kListDocuments)
        return core::fail(props::invalid("属性查找超过 500 文档上限，请缩小知识库"));
      auto snap = read_snapshot(held, row.object_ref->stable_id);
      if (!snap) {
        // A document that vanished between the listing and its read is left out; any other error
        // ends the listing.
        if (snap.error().code() == Code::NotFound) continue;
        return core::fail(snap.error());
      }
      out.push_back(std::move(*snap));
    }
  }
  return out;
}

}  // namespace

// The exchange empties the slot, so a second call gives nothing until another recovery leaves a
// notice.
std::optional<std::string> take_property_notice(Held& held) {
  return std::exchange(held.data.property_notice, std::nullopt);
}

StoreStatus validate_property_manifest(Held& held) {
  return props::check_manifest_at(held.scope(), props::kManifestFile, props::kVaultScopeName);
}

// Gives a document its creation stamp once; a second call finds `created_at` set and leaves the
// manifest as it is. Unlike edit_manifest, it commits through a property transaction, which needs
// the document's text and hash.
StoreStatus initialize_property_audit(Held& held, std::string_view stable_id) {
  auto locked = OSTREL_TRY(props::lock_and_recover(held.scope(), {}, hash_of(held)));
  if (locked.notice) held.data.property_notice = locked.notice->message;
  auto loaded = OSTREL_TRY(vault_manifest(held, props::ManifestUse::Edit));
  // A reference into `loaded.manifest`, so it must not be used after the manifest is moved into
  // the transaction.
  auto& entry = loaded.manifest.entry(stable_id);
  if (entry.audit.created_at) {
    // The entry was there with its creation stamp: nothing changed.
    props::keep_unchanged(held.scope(), props::kManifestFile, std::move(loaded));
    return {};
  }
  stamp(entry.audit, props::now_ms(), true);
  ++loaded.manifest.manifest_revision;
  auto read = OSTREL_TRY(read_text(held, stable_id));
  // Only the new entry and the revision changed since the load.
  auto encoding = OSTREL_TRY(props::encoded_after_entry(loaded, stable_id));
  // The same text stands for before and after: the document keeps its content and only the
  // manifest changes.
  const props::SourceChange change{stable_id, read.text, read.text, read.hash};
  // The property lock moves into the transaction, together with the manifest and its new encoding.
  // `loaded.bytes` is the manifest as it was before the stamp.
  auto transaction = OSTREL_TRY(props::PropertyTransaction::begin(
      std::move(locked.lock), held.scope(), change, loaded.bytes, std::move(encoding.bytes),
      read.at.rel, hash_of(held), std::move(loaded.manifest), std::move(encoding.layout)));
  return transaction.complete();
}

// Only the update stamp and the revision move, which is what allows the short encoding through
// `stable_id`.
StoreStatus touch_property_audit(Held& held, std::string_view stable_id) {
  return edit_manifest(
      held,
      [&](props::PropertyManifest& m) -> StoreStatus {
        stamp(m.entry(stable_id).audit, props::now_ms(), false);
        ++m.manifest_revision;
        return {};
      },
      stable_id);
}

// A source without an entry still gives the copy one, holding just a fresh audit. An entry already
// under `copy_id` is replaced.
StoreStatus copy_properties(Held& held, std::string_view source_id, std::string_view copy_id) {
  return edit_manifest(held, [&](props::PropertyManifest& m) -> StoreStatus {
    props::PropertyDocument copy;
    if (auto it = m.documents.find(std::string(source_id)); it != m.documents.end())
      copy = it->second;
    // The copy counts as created now, so the source's authors and times are not carried over.
    copy.audit = {};
    stamp(copy.audit, props::now_ms(), true);
    m.documents.insert_or_assign(std::string(copy_id), std::move(copy));
    ++m.manifest_revision;
    return {};
  });
}

StoreStatus DocumentStore::recover_properties() {
  return with_held(*state_, held_lock(), [&](Held& held) -> StoreStatus {
    // Checked first, so that nothing is recovered while the vault is not available for this
    // store's work.
    OSTREL_TRY_VOID(cross_vault_move::assert_available(held.scope()));
    return kb::recover_properties(held);
  });
}

StoreStatus DocumentStore::validate_property_manifest() {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return kb::validate_property_manifest(held); });
}

// The store's lock is taken here and the vault's property lock inside the step; new code must keep
// that order.
StoreStatus DocumentStore::initialize_property_audit(std::string_view stable_id) {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return kb::initialize_property_audit(held, stable_id); });
}

StoreStatus DocumentStore::touch_property_audit(std::string_view stable_id) {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return kb::touch_property_audit(held, stable_id); });
}

StoreStatus DocumentStore::copy_properties(std::string_view source_id, std::string_view copy_id) {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return kb::copy_properties(held, source_id, copy_id); });
}

StoreResult<properties::PropertySnapshot> DocumentStore::read_properties(
    std::string_view stable_id) {
  return with_held(*state_, held_lock(),
                   [&](Held& held) { return read_snapshot(held, stable_id); });
}

StoreResult<properties::PropertySnapshot> DocumentStore::patch_properties(
    std::string_view stable_id, std::uint64_t expected_revision, std::string_view expected_source,
    const properties::PropertyAction& action) {
  // Lives outside the lock's scope, so what patch records in it can be told to the listeners after
  // the lock has ended.
  std::optional<PlacedText> placed;
  auto result = with_held(*state_, held_lock(), [&](Held& held) {
    return patch(held, stable_id, expected_revision, expected_source, action, placed);
  });
  // The snapshot holds the note as the save left it, read as UTF-8.
  if (result && result->markdown)
    notices().document(result->stable_id, result->file_name, *result->markdown, true);
  // The call failed, yet the new text is already in place, so the listeners must hear of it. It is
  // passed without the UTF-8 mark, which leaves that check to the notice.
  if (placed) notices().document(stable_id, placed->rel_path, placed->text);
  return result;
}

// The whole walk runs under one hold of the store, so a large vault keeps other held operations
// waiting until it ends.
StoreResult<std::vector<properties::PropertySnapshot>> DocumentStore::list_properties() {
  return with_held(*state_, held_lock(), [&](Held& held) { return list_all(held); });
}

}  // namespace ostrel::kb
