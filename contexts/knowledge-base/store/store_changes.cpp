/*
 * Queues the store's change sets and turns them into listener calls. A set posted goes to the back
 * of a queue under one mutex; delivery takes sets from the front while holding a second, the turn,
 * and picks the listener hook by the change's kind. With two mutexes, a post never waits for a
 * listener that is still being told.
 */
#include "contexts/knowledge-base/store/store_changes.hpp"
#include "platform/core/invariant.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace ostrel::kb {
namespace {

// The outboxes this thread is delivering from, innermost last.
thread_local std::vector<const ChangeOutbox*> delivering;

// The views borrow the strings in `texts`, so the result must not outlive the change it was made
// from.
std::vector<WrittenDocument> views_of(const std::vector<ChangedText>& texts) {
  std::vector<WrittenDocument> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(WrittenDocument{t.stable_id, t.rel_path, t.text});
  return out;
}

}  // namespace

void tell_change(const StoreChange& change, StoreListener& listener, DocumentStore& store) {
  using Kind = StoreChange::Kind;
  switch (change.kind) {
    case Kind::Written: {
      OSTREL_ASSERT(change.texts.size() == 1);
      const auto& t = change.texts.front();
      listener.written_after_mutation(store, WrittenDocument{t.stable_id, t.rel_path, t.text});
      return;
    }
    case Kind::Touched: listener.upsert_after_mutation(store, change.rel_path); return;
    case Kind::Moved:
      listener.move_after_mutation(store, change.from, change.rel_path, change.is_document);
      return;
    case Kind::Copied:
      listener.copied_after_mutation(store, change.rel_path, views_of(change.texts), change.unheld);
      return;
    case Kind::Removed: listener.remove_after_mutation(change.rel_path); return;
    case Kind::RemovedSubtree: listener.remove_subtree_after_mutation(change.rel_path); return;
    case Kind::Restored:
      listener.restored_after_mutation(store, change.rel_path, views_of(change.texts),
                                       change.unheld);
      return;
    case Kind::Work: OSTREL_ASSERT(!"a work change is run in its turn, never told"); return;
  }
}

void ChangeOutbox::post(ChangeSet changes) {
  if (changes.empty()) return;
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(changes));
}

void ChangeOutbox::deliver(const StoreListeners& listeners, DocumentStore& owner) {
  // Checked before the turn is locked: `turn_` is not recursive, so a listener whose call led back
  // here would otherwise block on its own thread.
  if (std::find(delivering.begin(), delivering.end(), this) != delivering.end()) return;
  std::lock_guard turn(turn_);
  delivering.push_back(this);
  struct Leave {
    const ChangeOutbox* outbox;
    ~Leave() {
      OSTREL_ASSERT(!delivering.empty() && delivering.back() == outbox);
      delivering.pop_back();
    }
  } leave{this};
  while (true) {
    std::optional<ChangeSet> next;
    {
      // Held only to take one set out, so a listener's call can lead to another post; the loop
      // finds that set on a later pass.
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
      next.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    for (const auto& change : *next) {
      // A listener's hook never fails towards the store; one that throws
      // all the same leaves the others told.
      if (change.kind == StoreChange::Kind::Work) {
        try {
          if (change.work) change.work(owner);
        } catch (...) {
        }
        undelivered_.fetch_sub(1, std::memory_order_release);
        continue;
      }
      for (const auto& listener : listeners) {
        try {
          tell_change(change, *listener, owner);
        } catch (...) {
        }
      }
      // Counted once per change, after the last listener: three changes told to two listeners take
      // off three, not six. The release pairs with the acquire in settled().
      undelivered_.fetch_sub(1, std::memory_order_release);
    }
  }
}

}  // namespace ostrel::kb
