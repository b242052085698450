#include "platform/core/thread_owner.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <system_error>

#include <unistd.h>

#include "platform/core/invariant.hpp"

namespace ostrel::core {

struct ThreadOwner::Shared {
  struct Entry {
    std::thread thread;
    bool ended = false;
  };

  explicit Shared(std::string_view w) : what(w) {}

  std::string what;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::list<Entry> entries;
  std::size_t running = 0;
  // Set once the owner has gone: its entries are gone with it.
  bool given_up = false;

  // Joins the entries whose threads have ended. Called with `mutex` held;
  // an ended thread has only its return left, so the join is short.
  void reap(std::unique_lock<std::mutex>& lock) {
    OSTREL_ASSERT(lock.owns_lock());
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      std::thread done = std::move(it->thread);
      it = entries.erase(it);
      if (done.get_id() == std::this_thread::get_id()) {
        done.detach();  // this very thread, on its way out
        continue;
      }
      lock.unlock();
      done.join();
      lock.lock();
      it = entries.begin();
    }
  }

  bool wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound) const {
    // Waiting for itself would never end: the calling thread does not count.
    const auto ended = [&] {
      std::size_t mine = 0;
      for (const Entry& e : entries)
        if (!e.ended && e.thread.get_id() == std::this_thread::get_id()) ++mine;
      return running == mine;
    };
    if (bound == kJoinAll) {
      changed.wait(lock, ended);
      return true;
    }
    return changed.wait_for(lock, bound, ended);
  }
};

ThreadOwner::ThreadOwner(std::string_view what, std::chrono::milliseconds bound)
    : shared_(std::make_shared<Shared>(what)), bound_(bound) {}

ThreadOwner::~ThreadOwner() {
  std::unique_lock lock(shared_->mutex);
  const bool all_ended = shared_->wait(lock, bound_);
  shared_->reap(lock);
  // What is left runs past the bound (or is this thread): given up, each
  // keeping its share of `shared_`, so its end touches nothing freed.
  if (!all_ended)
    std::fprintf(stderr, "[%s] %zu thread(s) still running are left to end on their own\n",
                 shared_->what.c_str(), shared_->entries.size());
  for (Shared::Entry& e : shared_->entries) e.thread.detach();
  shared_->entries.clear();
  shared_->given_up = true;
}

bool ThreadOwner::start(std::move_only_function<void()> body) {
  std::unique_lock lock(shared_->mutex);
  OSTREL_ASSERT(!shared_->given_up);
  shared_->reap(lock);
  auto entry = shared_->entries.emplace(shared_->entries.end());
  try {
    // The new thread waits for `mutex` before it marks its end, so the
    // entry is complete by then.
    entry->thread = std::thread([shared = shared_, entry, body = std::move(body)]() mutable {
      // What the body holds goes with it, before its end is marked: an
      // owner that waited for the thread finds its captures released.
      std::move_only_function<void()>(std::move(body))();
      std::lock_guard done(shared->mutex);
      OSTREL_ASSERT(shared->running > 0);
      --shared->running;
      if (!shared->given_up) entry->ended = true;
      shared->changed.notify_all();
    });
  } catch (const std::system_error&) {
    shared_->entries.erase(entry);
    return false;
  }
  ++shared_->running;
  return true;
}

std::size_t ThreadOwner::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

bool ThreadOwner::wait_for_all(std::chrono::milliseconds bound) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->wait(lock, bound);
}

ThreadOwner& ThreadOwner::process() {
  // Never destroyed: its threads serve until the process ends.
  static ThreadOwner* owner = new ThreadOwner("process");
  return *owner;
}

namespace {

// Joins adopted threads in the order they come. One reaper per process: a
// forked copy has the queue but not the thread, so it starts its own.
struct Reaper {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::thread> queue;
  pid_t serving = 0;
};

Reaper& reaper() {
  static Reaper* r = new Reaper();
  return *r;
}

}  // namespace

void ThreadOwner::adopt(std::thread thread) {
  if (!thread.joinable()) return;
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  if (r.serving != 0 && r.serving != ::getpid()) {
    // A forked copy: the queued threads were the parent's and are not here.
    (void)new std::deque<std::thread>(std::move(r.queue));
    r.queue.clear();
  }
  r.queue.push_back(std::move(thread));
  if (r.serving != ::getpid()) {
    const bool started = process().start([&r] {
      std::unique_lock held(r.mutex);
      for (;;) {
        r.ready.wait(held, [&] { return !r.queue.empty(); });
        std::thread next = std::move(r.queue.front());
        r.queue.pop_front();
        held.unlock();
        next.join();
        held.lock();
      }
    });
    if (started) {
      r.serving = ::getpid();
    } else {
      // No reaper: the thread is left to end on its own, as nothing can
      // wait for it here.
      r.queue.back().detach();
      r.queue.pop_back();
      return;
    }
  }
  r.ready.notify_one();
}

}  // namespace ostrel::core
