// The store's watch slot: at most one watcher per store.
#include <mutex>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {

StoreStatus DocumentStore::start_watch(WatchCallbacks callbacks) {
  auto& slot = state_->watch;
  std::lock_guard lock(slot.mutex);
  if (slot.handle && !slot.handle->is_finished()) return {};
  auto handle = OSTREL_TRY(
      spawn_watch(state_->root, state_->suppressor, state_->show_hidden, std::move(callbacks)));
  // A finished watcher still in the slot is dropped here.
  slot.handle = std::move(handle);
  return {};
}

bool DocumentStore::stop_watch() {
  std::unique_ptr<WatchHandle> taken;
  {
    std::lock_guard lock(state_->watch.mutex);
    taken = std::move(state_->watch.handle);
  }
  // Joined outside the slot's mutex.
  const bool had = taken != nullptr;
  taken.reset();
  return had;
}

}  // namespace ostrel::kb
