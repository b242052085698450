// The bridge's side of the vault watcher: one watched vault at a time, and
// the index updates of outside changes, in order per vault.
#include "apps/desktop/knowledge/open_vaults.hpp"

#include "apps/desktop/knowledge/editor_catalog_tracker.hpp"

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/retrieval/search_hooks_port.hpp"
#include "contexts/retrieval/vault_walk.hpp"

namespace ostrel::desktop::knowledge {

VaultResult<std::monostate> OpenVaults::start_watch(std::string_view recent_id,
                                                    kb::WatchCallbacks callbacks) {
  auto target = OSTREL_TRY(store_for(recent_id));
  std::vector<SharedStore> others;
  {
    auto stores = stores_.lock();
    if (!stores) return core::fail(VaultFailure::host(HostRefusal::HostUnavailable));
    for (const auto& [id, cached] : **stores) {
      if (id != recent_id) others.push_back(cached.store);
    }
  }
  for (const auto& other : others) {
    OSTREL_TRY(run_on(other, [](kb::DocumentStore& s) { return s.stop_watch(); }));
  }
  if (auto catalogs = catalogs_.lock()) {
    for (const auto& [id, tracker] : **catalogs) {
      if (id != recent_id) tracker->set_watched(false);
    }
  }
  auto started = run_on(target, [&](kb::DocumentStore& s) -> kb::StoreResult<std::monostate> {
    OSTREL_TRY_VOID(s.start_watch(std::move(callbacks)));
    return std::monostate{};
  });
  if (!started) return started;
  if (auto tracker = catalog_tracker(recent_id)) tracker->set_watched(true);
  return std::monostate{};
}

VaultResult<bool> OpenVaults::stop_watch(std::string_view recent_id) {
  SharedStore cached;
  {
    auto stores = stores_.lock();
    if (!stores) return core::fail(VaultFailure::host(HostRefusal::HostUnavailable));
    auto it = (*stores)->find(recent_id);
    if (it == (*stores)->end()) return false;
    cached = it->second.store;
  }
  if (auto tracker = catalog_tracker(recent_id)) tracker->set_watched(false);
  return run_on(cached, [](kb::DocumentStore& s) { return s.stop_watch(); });
}

std::shared_ptr<ChangeQueue> OpenVaults::change_queue(std::string_view recent_id) {
  auto queues = change_queues_.lock();
  if (!queues) return nullptr;
  auto& slot = (**queues)[std::string(recent_id)];
  if (!slot) {
    slot = std::make_shared<ChangeQueue>(
        [this, id = std::string(recent_id)](const kb::VaultChangeEvent& change) {
          apply_change_now(id, change);
        },
        [this, id = std::string(recent_id)] { mark_index_stale(id); });
  }
  return slot;
}

void OpenVaults::apply_external_search_change(std::string_view recent_id,
                                              kb::VaultChangeEvent change) {
  if (auto tracker = catalog_tracker(recent_id)) tracker->note_outside_change(change);
  if (auto queue = change_queue(recent_id)) queue->push(std::move(change));
}

void OpenVaults::wait_for_index_updates(std::string_view recent_id) {
  if (auto queue = change_queue(recent_id)) queue->wait_idle();
}

void OpenVaults::mark_index_stale(std::string_view recent_id) {
  if (auto tracker = catalog_tracker(recent_id)) tracker->note_lost();
  auto index = search_index_for(recent_id);
  if (!index) return;
  if (auto held = (*index)->lock()) (*held)->set_needs_rebuild();
}

// In the turn of the store's own changes: asked under the store's hold,
// run after the changes committed before it and before any later one's,
// reading the vault as it is then, outside the store's lock. A vault that
// cannot be resolved drops the update.
void OpenVaults::apply_change_now(std::string_view recent_id, const kb::VaultChangeEvent& change) {
  auto store = store_for(recent_id);
  if (!store) return;
  auto index = search_index_for(recent_id);
  if (!index) return;
  (void)run_on(*store, [&](kb::DocumentStore& held) {
    held.after_changes([maintenance = retrieval::SearchIndexMaintenance(*index),
                        change](kb::DocumentStore& s) mutable {
      const std::string kind(kb::change_kind_text(change.change_kind));
      maintenance.apply_change(s, retrieval::VaultChange{change.rel_path, kind});
      // A folder that went away or arrived carries its documents with it; a
      // removed path that is not a note may have been a folder.
      if (change.change_kind == kb::ChangeKind::Removed &&
          !retrieval::is_markdown_name(change.rel_path)) {
        maintenance.remove_subtree_after_mutation(change.rel_path);
      } else if (change.change_kind == kb::ChangeKind::Created && !change.observed_hash &&
                 s.scope().descend_to_dir(change.rel_path)) {
        maintenance.upsert_subtree_after_mutation(s, change.rel_path);
      }
    });
    return std::monostate{};
  });
}

}  // namespace ostrel::desktop::knowledge
