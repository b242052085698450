/*
 * Passes lines from concurrent callers to one sink through a mutex-guarded deque that a single
 * thread drains. An ordinary line first reserves a slot in the atomic pending counter, which the
 * writer gives back on taking the line. A terminal line skips the counter and carries an
 * acknowledgement, watched by a separate waiter until the writer marks it or the time-out passes.
 * Destroying the shared Core closes the queue, and the writer drains what is already queued before
 * it ends.
 */
#include "providers/model-engine/output_queue.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/invariant.hpp"
#include "platform/core/thread_name.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::models {

namespace {

// Shared by a queued terminal line and its waiter, so either side may finish first. It has its own
// mutex because the waiter holds no reference to the Core.
struct Ack {
  std::mutex mutex;
  std::condition_variable cv;
  bool written = false;
  bool writer_gone = false;
};

struct Item {
  std::string line;
  bool droppable = false;
  LiveFlag live;
  std::function<void()> on_written;
  std::shared_ptr<Ack> ack;
  bool counted = false;
};

}  // namespace

struct OutputQueue::Core {
  LineSink sink;
  std::shared_ptr<std::function<void()>> fatal;
  std::chrono::milliseconds terminal_timeout;
  std::atomic<std::size_t> pending{0};

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> items;
  bool closed = false;
  std::thread writer;

  ~Core() {
    {
      // The flag changes under the mutex so that the writer cannot miss the wake-up between
      // testing its condition and going to sleep.
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
    if (writer.joinable()) {
      if (writer.get_id() == std::this_thread::get_id()) {
        // The writer cannot wait for itself: the process's reaper joins it.
        core::ThreadOwner::adopt(std::move(writer));
      } else {
        writer.join();
      }
    }
  }

  bool try_push(Item item) {
    {
      std::lock_guard lock(mutex);
      // Ordinary lines in the deque never exceed the 32 counted by pending, so this limit of 64
      // leaves at least 32 places for terminal lines.
      if (closed || items.size() >= kOutputSlots) return false;
      items.push_back(std::move(item));
    }
    ready.notify_one();
    return true;
  }

  void run() {
    core::set_current_thread_name("ostrel-model-out");
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return closed || !items.empty(); });
        if (items.empty()) break;
        // Moving the item out lets the sink run without the queue mutex, so a slow write does not
        // block callers that push.
        item = std::move(items.front());
        items.pop_front();
      }
      if (item.counted) {
        // A counted line took its slot in `emit`.
        const std::size_t before = pending.fetch_sub(1, std::memory_order_acq_rel);
        OSTREL_ASSERT(before > 0);
      }
      // A null flag counts as live. The flag is read here and not at queueing, so a droppable line
      // is skipped even if its call ended while it waited.
      bool live = !item.live || item.live->load(std::memory_order_acquire);
      if (live || !item.droppable) sink(item.line);
      if (item.on_written) item.on_written();
      if (item.ack) {
        std::lock_guard lock(item.ack->mutex);
        item.ack->written = true;
        item.ack->cv.notify_all();
      }
    }
    // Terminal lines still waiting will never be written.
    std::lock_guard lock(mutex);
    for (auto& left : items) {
      if (!left.ack) continue;
      std::lock_guard ack_lock(left.ack->mutex);
      left.ack->writer_gone = true;
      left.ack->cv.notify_all();
    }
  }
};

core::Result<OutputQueue, Code> OutputQueue::create(LineSink sink, std::function<void()> fatal,
                                                    std::chrono::milliseconds terminal_timeout) {
  auto core = std::make_shared<Core>();
  core->sink = std::move(sink);
  if (!fatal) fatal = [] { ::_exit(kFatalExitStatus); };
  core->fatal = std::make_shared<std::function<void()>>(std::move(fatal));
  core->terminal_timeout = terminal_timeout;
  try {
    // The thread gets a raw pointer because a shared one would keep the Core alive from its own
    // writer, and the destructor that closes the queue would never run.
    core->writer = std::thread([raw = core.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return core::fail(Code::resource_limit);
  }
  return OutputQueue(std::move(core));
}

core::Status<Code> OutputQueue::emit(std::string line, bool droppable, const LiveFlag& live) const {
  auto count = core_->pending.load(std::memory_order_acquire);
  do {
    // With 31 lines counted and two callers racing, one raises the count to 32; the other's
    // exchange fails, reloads 32 into count and is refused here.
    if (count >= kOrdinarySlots) return core::fail(Code::resource_limit);
  } while (!core_->pending.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
  Item item{std::move(line), droppable, live, {}, {}, true};
  if (!core_->try_push(std::move(item))) {
    core_->pending.fetch_sub(1, std::memory_order_acq_rel);
    return core::fail(Code::resource_limit);
  }
  return {};
}

core::Status<Code> OutputQueue::terminal(std::string line, const LiveFlag& live,
                                         std::function<void()> on_written) const {
  auto ack = std::make_shared<Ack>();
  Item item{std::move(line), false, live, std::move(on_written), ack, false};
  if (!core_->try_push(std::move(item))) {
    (*core_->fatal)();
    return core::fail(Code::resource_limit);
  }
  auto fatal = core_->fatal;
  auto timeout = core_->terminal_timeout;
  auto wait = [ack, fatal, timeout] {
    std::unique_lock lock(ack->mutex);
    bool written =
        ack->cv.wait_for(lock, timeout, [&] { return ack->written || ack->writer_gone; });
    // The wait also succeeds when writer_gone is set, so written is tested again to tell the two
    // endings apart.
    if (!written || !ack->written) {
      lock.unlock();
      (*fatal)();
    }
  };
  // The wait ends by the time-out at the latest; its thread belongs to the
  // process's owner rather than the queue, whose end may come on the writer
  // this wait waits for.
  if (!core::ThreadOwner::process().start(wait))
    wait();  // no waiter thread: this caller waits instead
  // Success means the line was queued; a late or lost write is reported through the fatal handler
  // and not through this status.
  return {};
}

std::chrono::milliseconds OutputQueue::terminal_timeout() const { return core_->terminal_timeout; }

std::size_t OutputQueue::pending() const { return core_->pending.load(std::memory_order_acquire); }

}  // namespace ostrel::models
