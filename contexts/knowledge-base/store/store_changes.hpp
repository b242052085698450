#pragma once
// What one store operation changed, as a change set handed to the
// listeners once the store's lock is released.
//
// An operation records its changes where it runs: on the hold it was made
// through (DocumentStore::Hold), or, made through the owner's handle, at
// once. A hold that ends posts its change set to the store's outbox while it
// still holds the lock, so the outbox holds change sets in the order their
// operations committed; the thread then releases the lock and delivers what
// the outbox holds, in that order, one deliverer at a time, calling the
// listeners with the owner's handle (their calls on it take the store's lock
// as any caller's do). Nothing waits for the delivery turn while it holds
// the store's lock; a delivery made from a listener's own call is left to
// the delivery under way on that thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "contexts/knowledge-base/store/store_listener.hpp"

namespace ostrel::kb {

// A document as the operation left it: identity, path and its whole text
// (valid UTF-8).
struct ChangedText {
  std::string stable_id;
  std::string rel_path;
  std::string text;
};

struct StoreChange {
  enum class Kind : std::uint8_t {
    Written,         // texts[0] put on disk
    Touched,         // rel_path changed, no text to hand on
    Moved,           // from -> rel_path (a document or a folder)
    Copied,          // a folder duplicated into rel_path: texts and unheld
    Removed,         // rel_path went to the trash
    RemovedSubtree,  // the folder rel_path went to the trash
    Restored,        // rel_path came back from the trash: texts and unheld
    Work,            // the owner's own step, run in its turn (`work`)
  };
  Kind kind = Kind::Touched;
  std::string rel_path;
  std::string from;
  bool is_document = true;
  std::vector<ChangedText> texts;
  // Paths changed whose text is not handed on (no identity, not UTF-8,
  // past a budget).
  std::vector<std::string> unheld;
  std::function<void(DocumentStore&)> work;
};

using ChangeSet = std::vector<StoreChange>;

// Tells `listener` of `change` (not a Work change), with `store` the handle
// its calls go through.
void tell_change(const StoreChange& change, StoreListener& listener, DocumentStore& store);

// The store's change sets between their commit and their delivery.
class ChangeOutbox {
 public:
  // Called under the store's lock, so sets queue in commit order.
  void post(ChangeSet changes);
  // Delivers every queued set in order: each change to each listener in
  // turn, a Work change run once. Never called under the store's lock; on
  // a thread that is delivering already it returns at once (the loop under
  // way takes what was queued).
  void deliver(const StoreListeners& listeners, DocumentStore& owner);
  // A change recorded, on a hold or for posting: counted until delivered.
  void recorded() { undelivered_.fetch_add(1, std::memory_order_relaxed); }
  // Whether every change recorded so far has reached the listeners.
  bool settled() const { return undelivered_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<std::size_t> undelivered_{0};
  std::mutex queue_mutex_;
  std::deque<ChangeSet> queue_;
  std::mutex turn_;
};

}  // namespace ostrel::kb
