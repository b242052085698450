#pragma once
// Managed state: one shared value per type for the life of the application,
// looked up by type from command bodies and hooks on any thread. A missing
// type is an answer (the framework's text), never a crash.
#include <memory>
#include <mutex>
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
    std::unique_lock lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The value, or the not-managed text naming the type and the command.
  template <class T>
  core::Result<std::shared_ptr<T>> get(std::string_view type_name, std::string_view command) const {
    if (auto value = try_get<T>()) return value;
    return core::fail(state_not_managed_text(type_name, command));
  }

  template <class T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace ostrel::webview
