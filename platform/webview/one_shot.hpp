#pragma once
// A reply channel that delivers exactly once, from any thread. A channel
// dropped without a reply delivers its fallback, so a waiting page or
// request never hangs on a body that forgot to answer.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ostrel::webview {

template <class T>
class OneShot {
 public:
  using Sink = std::function<void(T)>;

  OneShot() = default;
  OneShot(Sink sink, std::function<T()> fallback)
      : state_(std::make_shared<State>(std::move(sink), std::move(fallback))) {}
  OneShot(OneShot&&) noexcept = default;
  OneShot& operator=(OneShot&& other) noexcept {
    if (this != &other) {
      finish_with_fallback();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { finish_with_fallback(); }

  // Delivers value unless a reply was already sent; true when this call sent it.
  bool send(T value) {
    if (!state_) return false;
    Sink sink;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done) return false;
      state_->done = true;
      sink = std::move(state_->sink);
    }
    if (sink) sink(std::move(value));
    return true;
  }

  bool sent() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  bool valid() const { return state_ != nullptr; }

 private:
  struct State {
    State(Sink s, std::function<T()> f) : sink(std::move(s)), fallback(std::move(f)) {}
    std::mutex mutex;
    bool done = false;
    Sink sink;
    std::function<T()> fallback;
  };

  void finish_with_fallback() {
    if (!state_) return;
    bool pending;
    {
      std::lock_guard lock(state_->mutex);
      pending = !state_->done;
    }
    if (pending && state_->fallback) send(state_->fallback());
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace ostrel::webview
