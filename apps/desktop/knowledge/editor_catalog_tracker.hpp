#pragma once
// One vault's editor catalog kept between calls. It listens to the vault's
// store, so every write of this program marks the paths it touched (with
// the text it wrote, which is then not read again); the vault watcher's
// changes mark theirs. A kept catalog is used
// only while the vault's watcher runs: without it a second process's edits
// would go unseen, so the catalog is walked afresh on each call instead.
// Changes of unknown extent (a folder moved or removed, lost watch events)
// drop what is kept; the next call walks again.
//
// Thread-safe; `catalog` runs under the caller's store hold, as the
// listener calls do.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/editors/editor_catalog.hpp"
#include "contexts/knowledge-base/store/store_listener.hpp"
#include "contexts/knowledge-base/watch/vault_change.hpp"

namespace ostrel::desktop::knowledge {

class EditorCatalogTracker final : public kb::StoreListener {
 public:
  // The catalog as `editor_catalog_options` answers it.
  kb::StoreResult<kb::editor_catalog::EditorCatalogProjection> catalog(kb::DocumentStore& store,
                                                                       bool md_only,
                                                                       bool include_reading);
  // The vault's watcher started (true) or stopped (false). Starting drops
  // what is kept: changes made while nothing watched are unknown.
  void set_watched(bool watched);
  void note_outside_change(const kb::VaultChangeEvent& change);
  void note_lost();

  void upsert_after_mutation(kb::DocumentStore& store, std::string_view rel_path) override;
  void written_after_mutation(kb::DocumentStore& store,
                              const kb::WrittenDocument& written) override;
  void upsert_subtree_after_mutation(kb::DocumentStore& store, std::string_view folder) override;
  void move_after_mutation(kb::DocumentStore& store, std::string_view from, std::string_view to,
                           bool is_document) override;
  void remove_after_mutation(std::string_view rel_path) override;
  void remove_subtree_after_mutation(std::string_view folder) override;
  void restore_after_mutation(kb::DocumentStore& store, std::string_view rel_path) override;

 private:
  void mark(std::string_view rel_path);
  void drop_kept();

  std::mutex mutex_;
  bool watched_ = false;
  std::set<std::string, std::less<>> dirty_;
  // The texts the store handed on for dirty paths, used instead of a read.
  std::map<std::string, std::string, std::less<>> told_;
  // By (mdOnly, includeReading).
  std::map<std::pair<bool, bool>, kb::editor_catalog::CatalogIndex> kept_;
};

}  // namespace ostrel::desktop::knowledge
