/*
 * Drives many transfers on one thread with a curl multi handle. Other threads hand in work through
 * post, at and cancel_timer, which change the mutex-guarded queues; the first two also wake the
 * loop. Each round of run executes due timers and tasks, lets curl make progress, reports finished
 * transfers and then sleeps until the next deadline or wake-up. The transfer maps have no lock, so
 * they belong to the loop thread, and stop must join that thread before Impl is destroyed.
 */
#include "platform/network/https_loop.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/core/thread_name.hpp"
#include "platform/network/https_transfer.hpp"

namespace ostrel::network {

namespace {
// The longest the loop sleeps without looking at its tasks.
constexpr int kMaxPollMillis = 1000;
}  // namespace

struct HttpsLoop::Impl {
  CURLM* multi = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards tasks and timers
  std::deque<Task> tasks;
  // A multimap, because several timers may share one deadline. Its iterators stay valid while
  // other entries come and go, which lets timer_index store them for cancelling by id.
  std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, Task>> timers;
  std::unordered_map<TimerId, decltype(timers)::iterator> timer_index;
  TimerId next_timer = 1;

  // Loop thread only.
  std::unordered_map<TransferId, std::unique_ptr<detail::Transfer>> transfers;
  std::unordered_map<TransferId, std::function<void(core::Status<HttpsError>)>> done;
  // Ids start at 1, leaving 0 for finish_done to mean that no transfer was found.
  TransferId next_transfer = 1;

  // curl wants each easy handle out of the multi handle before either is cleaned up, hence the
  // three steps in this order.
  ~Impl() {
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
    transfers.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // A wake-up sent while the loop is not polling makes its next poll return at once, so work
  // queued just before the sleep is not missed.
  void wake() { curl_multi_wakeup(multi); }

  // Runs due timers and posted tasks; returns the wait until the next timer.
  int run_ready() {
    // Takes one item per pass and runs it with the mutex released, so a task may itself call post,
    // at or cancel_timer. Due timers go ahead of posted tasks.
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex);
        auto now = std::chrono::steady_clock::now();
        if (!timers.empty() && timers.begin()->first <= now) {
          auto it = timers.begin();
          task = std::move(it->second.second);
          timer_index.erase(it->second.first);
          timers.erase(it);
        } else if (!tasks.empty()) {
          task = std::move(tasks.front());
          tasks.pop_front();
        } else {
          if (timers.empty()) return kMaxPollMillis;
          // The cast drops fractions, so 1 is added to avoid waking just before the deadline and
          // spinning. A timer 2.4 ms away gives 2 + 1 = 3, and one 5 s away is capped at 1000.
          auto wait =
              std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - now)
                  .count() +
              1;
          return static_cast<int>(std::min<long long>(wait, kMaxPollMillis));
        }
      }
      task();
    }
  }

  void finish_done() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      detail::Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      // The result is copied out now because msg is no longer valid once the handle is removed
      // from the multi handle.
      CURLcode code = msg->data.result;
      TransferId id = 0;
      for (auto& [key, t] : transfers) {
        if (t.get() == raw) {
          id = key;
          break;
        }
      }
      if (id == 0) continue;
      curl_multi_remove_handle(multi, raw->easy);
      core::Status<HttpsError> result;
      if (code != CURLE_OK) result = core::fail(detail::classify(*raw, code));
      // Both map entries are gone before the callback runs, so a resume or abort with this id
      // finds nothing.
      auto callback = std::move(done[id]);
      done.erase(id);
      // The transfer outlives its handler call: the handler may own state
      // the transfer's callbacks point into.
      auto owned = std::move(transfers[id]);
      transfers.erase(id);
      if (callback) callback(std::move(result));
    }
  }

  void run() {
    while (!stopping.load(std::memory_order_acquire)) {
      int wait = run_ready();
      int running = 0;
      curl_multi_perform(multi, &running);
      finish_done();
      long curl_wait = -1;
      curl_multi_timeout(multi, &curl_wait);
      // curl reports -1 when it has no deadline of its own; otherwise the earlier of the two
      // deadlines decides the sleep.
      if (curl_wait >= 0) wait = std::min<int>(wait, static_cast<int>(curl_wait));
      {
        std::lock_guard lock(mutex);
        // An on_done callback may have posted tasks after run_ready returned, and these should not
        // wait for the poll to time out.
        if (!tasks.empty()) wait = 0;
      }
      if (stopping.load(std::memory_order_acquire)) break;
      curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
  }
};

HttpsLoop::HttpsLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<HttpsLoop>> HttpsLoop::start(std::string thread_name) {
  detail::global_init();
  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return core::fail("stream loop unavailable");
  // The loop object takes over Impl before the thread exists, so if the thread cannot be created
  // its destructor still frees the multi handle. The thread uses the raw Impl pointer, which stays
  // the same when the unique_ptr to the loop is moved.
  std::unique_ptr<HttpsLoop> loop(new HttpsLoop(std::move(impl)));
  Impl* raw = loop->impl_.get();
  try {
    raw->thread = std::thread([raw, name = std::move(thread_name)] {
      core::set_current_thread_name(name);
      raw->run();
    });
  } catch (const std::system_error&) {
    return core::fail("stream loop thread unavailable");
  }
  return loop;
}

HttpsLoop::~HttpsLoop() { stop(); }

void HttpsLoop::stop() {
  // The flag is set before the wake-up, so the woken loop sees it and leaves instead of polling
  // again.
  impl_->stopping.store(true, std::memory_order_release);
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpsLoop::post(Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->wake();
}

HttpsLoop::TimerId HttpsLoop::at(std::chrono::steady_clock::time_point when, Task task) {
  TimerId id = 0;
  {
    std::lock_guard lock(impl_->mutex);
    id = impl_->next_timer++;
    auto it = impl_->timers.emplace(when, std::make_pair(id, std::move(task)));
    impl_->timer_index.emplace(id, it);
  }
  // The loop may be asleep for a wait computed from a later timer; waking it makes it work out the
  // new one.
  impl_->wake();
  return id;
}

void HttpsLoop::cancel_timer(TimerId id) {
  // Declared before the lock so that it is destroyed after the mutex is released: what the task
  // captured may call back into the loop when it is destroyed.
  Task dropped;
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->timer_index.find(id);
  // A timer that has already been taken to run is no longer in the index. This returns without
  // waiting for its task to finish.
  if (found == impl_->timer_index.end()) return;
  dropped = std::move(found->second->second.second);
  impl_->timers.erase(found->second);
  impl_->timer_index.erase(found);
}

// Registers the transfer without sending anything; the network work starts when run next calls
// curl_multi_perform. On failure the error is returned and on_done is not called.
core::Result<HttpsLoop::TransferId, HttpsError> HttpsLoop::start_transfer(HttpsClientHandle client,
                                                                          HttpsRequest request,
                                                                          StreamHandler handler) {
  auto on_body = [body = std::move(handler.on_body)](std::span<const char> bytes) {
    if (!body) return detail::BodyVerdict::go;
    switch (body(bytes)) {
      case StreamVerdict::go: return detail::BodyVerdict::go;
      case StreamVerdict::pause: return detail::BodyVerdict::pause;
      case StreamVerdict::stop: break;
    }
    return detail::BodyVerdict::stop;
  };
  auto transfer =
      detail::prepare(std::move(client), std::move(request), std::move(handler.on_head), on_body);
  if (!transfer) return core::fail(transfer.error());
  if (curl_multi_add_handle(impl_->multi, (*transfer)->easy) != CURLM_OK) {
    return core::fail(HttpsError{HttpsErrorKind::connect, false, "transfer not started"});
  }
  TransferId id = impl_->next_transfer++;
  impl_->transfers.emplace(id, std::move(*transfer));
  impl_->done.emplace(id, std::move(handler.on_done));
  return id;
}

void HttpsLoop::resume(TransferId id) {
  auto found = impl_->transfers.find(id);
  if (found == impl_->transfers.end()) return;
  // curl may hand the held bytes to on_body before this call returns, so the caller's state must
  // be ready for them.
  curl_easy_pause(found->second->easy, CURLPAUSE_CONT);
}

void HttpsLoop::abort(TransferId id) {
  auto found = impl_->transfers.find(id);
  if (found == impl_->transfers.end()) return;
  // The handle leaves the multi handle while it is still valid. `owned` then keeps the Transfer
  // alive until both map entries are gone, and on_done is dropped without being called.
  curl_multi_remove_handle(impl_->multi, found->second->easy);
  auto owned = std::move(found->second);
  impl_->transfers.erase(found);
  impl_->done.erase(id);
}

// Paused transfers count too, as they stay in the map until they finish or are aborted.
std::size_t HttpsLoop::transfers() const { return impl_->transfers.size(); }

}  // namespace ostrel::network
