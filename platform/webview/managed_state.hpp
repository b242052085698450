#pragma once
// Managed state: one shared value per type for the life of the application,
// looked up by type from command bodies and hooks on any thread. A missing
// type is an answer (the framework's text), never a crash. A type announced
// with expect<T> makes get<T> wait until the value is set or withdrawn, so a
// command that needs it gets either the value or the withdrawal's reason.
// A get<T> about to wait first calls the wait hook, through which the
// backend starts work it held back: it may be the work that makes the value.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/core/result.hpp"

namespace ostrel::webview {

// "state `{type}` is not managed (needed by command `{command}`)"
std::string state_not_managed_text(std::string_view type_name, std::string_view command);

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Manages value under its type. A type is managed once: a second value of
  // the same type is refused (false) and the first one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    const std::type_index key(typeid(T));
    bool added = false;
    {
      std::unique_lock lock(mutex_);
      added = values_.emplace(key, std::shared_ptr<void>(std::move(value))).second;
      pending_.erase(key);
    }
    arrived_.notify_all();
    return added;
  }

  // Announces a value of T that is still being made. Until it is managed or
  // withdrawn, get<T> waits for it; try_get<T> never waits. A caller on a
  // thread the maker needs must not call get<T>.
  template <class T>
  void expect() {
    std::unique_lock lock(mutex_);
    const std::type_index key(typeid(T));
    if (!values_.contains(key)) pending_.try_emplace(key);
  }

  // The announced value will not come: waiting and later get<T> calls answer
  // with reason, or with the not-managed text when there is none.
  template <class T>
  void withdraw(std::optional<std::string> reason = std::nullopt) {
    {
      std::unique_lock lock(mutex_);
      auto it = pending_.find(std::type_index(typeid(T)));
      if (it == pending_.end()) return;
      if (reason) it->second = std::move(*reason);
      else pending_.erase(it);
    }
    arrived_.notify_all();
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The value, or the not-managed text naming the type and the command; an
  // announced value is waited for, and a withdrawn one answers its reason.
  template <class T>
  core::Result<std::shared_ptr<T>> get(std::string_view type_name, std::string_view command) const {
    const std::type_index key(typeid(T));
    std::shared_lock lock(mutex_);
    const auto settled = [&] {
      auto pending = pending_.find(key);
      return pending == pending_.end() || pending->second.has_value();
    };
    if (!settled() && wait_hook_) {
      auto hook = wait_hook_;
      lock.unlock();
      hook();
      lock.lock();
    }
    arrived_.wait(lock, settled);
    if (auto it = values_.find(key); it != values_.end())
      return std::static_pointer_cast<T>(it->second);
    if (auto pending = pending_.find(key); pending != pending_.end())
      return core::fail(*pending->second);
    return core::fail(state_not_managed_text(type_name, command));
  }

  // Called, outside the registry's lock and on the waiting thread, by each
  // get<T> that is about to wait. Set before the values are looked up.
  void set_wait_hook(std::function<void()> hook) {
    std::unique_lock lock(mutex_);
    wait_hook_ = std::move(hook);
  }

  template <class T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  mutable std::condition_variable_any arrived_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  // Announced types not managed yet; a reason once withdrawn.
  std::unordered_map<std::type_index, std::optional<std::string>> pending_;
  std::function<void()> wait_hook_;
};

}  // namespace ostrel::webview
