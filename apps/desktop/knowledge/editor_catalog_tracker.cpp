/*
 * Answers catalog requests from indexes kept per option pair and brings them up to date lazily.
 * Store callbacks and watcher events just record dirty paths or drop everything; the next
 * `catalog` call replays those paths on the kept indexes before it reads a projection. One mutex
 * guards all the state and is not recursive, so code that already holds it calls `drop_kept`,
 * never `note_lost` or `mark`.
 */
#include "apps/desktop/knowledge/editor_catalog_tracker.hpp"

#include <vector>

namespace ostrel::desktop::knowledge {

namespace ec = ostrel::kb::editor_catalog;

kb::StoreResult<ec::EditorCatalogProjection> EditorCatalogTracker::catalog(kb::DocumentStore& store,
                                                                           bool md_only,
                                                                           bool include_reading) {
  // Held through the update and the build as well, so a change reported meanwhile waits and is
  // marked against the finished index.
  std::lock_guard lock(mutex_);
  if (!watched_) {
    drop_kept();
    return ec::editor_catalog_options(store, md_only, include_reading);
  }
  if (!dirty_.empty()) {
    const std::vector<std::string> paths(dirty_.begin(), dirty_.end());
    dirty_.clear();
    for (auto it = kept_.begin(); it != kept_.end();) {
      // An index that reports false is erased, and is built anew below once its options are asked
      // for.
      if (it->second.update(store, paths, told_)) {
        ++it;
      } else {
        it = kept_.erase(it);
      }
    }
    // Cleared only after the loop, since each kept index needs the same texts.
    told_.clear();
  }
  const std::pair key{md_only, include_reading};
  auto it = kept_.find(key);
  if (it == kept_.end()) {
    // A failed build returns its error and keeps nothing, so the next call tries again.
    auto built = OSTREL_TRY(ec::CatalogIndex::build(store, md_only, include_reading));
    it = kept_.emplace(key, std::move(built)).first;
  }
  return it->second.projection();
}

void EditorCatalogTracker::set_watched(bool watched) {
  std::lock_guard lock(mutex_);
  // Only the step from unwatched to watched drops; a repeated true keeps the indexes.
  if (watched && !watched_) drop_kept();
  watched_ = watched;
}

void EditorCatalogTracker::note_outside_change(const kb::VaultChangeEvent& change) {
  // A folder that came or went carries an unknown set of notes with it.
  const auto name = change.rel_path.substr(change.rel_path.rfind('/') + 1);
  const bool catalogued = ec::is_note_file(name) || ec::is_relation_material(name);
  // A creation without an observed hash is taken for a folder. A removed path whose name is not
  // catalogued may have been one too, so both drop everything.
  const bool folder_created =
      change.change_kind == kb::ChangeKind::Created && !change.observed_hash;
  if (folder_created || (change.change_kind == kb::ChangeKind::Removed && !catalogued)) {
    note_lost();
  } else if (catalogued) {
    mark(change.rel_path);
  }
}

void EditorCatalogTracker::note_lost() {
  std::lock_guard lock(mutex_);
  drop_kept();
}

void EditorCatalogTracker::mark(std::string_view rel_path) {
  std::lock_guard lock(mutex_);
  // With no index kept there is nothing to patch, as the next call walks the vault anyway.
  if (kept_.empty()) return;
  dirty_.emplace(rel_path);
  // Whatever the text handed on was, it may no longer be the file's.
  if (auto it = told_.find(rel_path); it != told_.end()) told_.erase(it);
}

void EditorCatalogTracker::drop_kept() {
  // The caller must hold the mutex. Dirty paths and texts go too, because they only describe
  // changes to the indexes dropped here.
  kept_.clear();
  dirty_.clear();
  told_.clear();
}

void EditorCatalogTracker::upsert_after_mutation(kb::DocumentStore& /*store*/,
                                                 std::string_view rel_path) {
  mark(rel_path);
}

void EditorCatalogTracker::written_after_mutation(kb::DocumentStore& /*store*/,
                                                  const kb::WrittenDocument& written) {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return;
  dirty_.emplace(written.rel_path);
  // Copies the text, and a later write to the same path replaces the earlier one.
  told_.insert_or_assign(std::string(written.rel_path), std::string(written.text));
}

void EditorCatalogTracker::upsert_subtree_after_mutation(kb::DocumentStore& /*store*/,
                                                         std::string_view /*folder*/) {
  note_lost();
}

void EditorCatalogTracker::move_after_mutation(kb::DocumentStore& /*store*/, std::string_view from,
                                               std::string_view to, bool is_document) {
  if (!is_document) return note_lost();
  // Both ends are marked, so the old path's entry is looked at again along with the new one.
  mark(from);
  mark(to);
}

void EditorCatalogTracker::remove_after_mutation(std::string_view rel_path) { mark(rel_path); }

void EditorCatalogTracker::remove_subtree_after_mutation(std::string_view /*folder*/) {
  note_lost();
}

void EditorCatalogTracker::restore_after_mutation(kb::DocumentStore& /*store*/,
                                                  std::string_view rel_path) {
  mark(rel_path);
}

}  // namespace ostrel::desktop::knowledge
