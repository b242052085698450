#pragma once
// Failures are values. Every module returns std::expected with its own error
// type; these helpers keep call sites short.
#include <expected>
#include <string>
#include <utility>

namespace ostrel::core {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

// Result of an operation that yields nothing on success.
template <class E = std::string>
using Status = std::expected<void, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

inline std::unexpected<std::string> fail(const char* error) {
  return std::unexpected<std::string>(std::string(error));
}

}  // namespace ostrel::core

// Propagates the error of an expression returning std::expected, otherwise
// yields its value. Keeps long sequences of fallible steps readable.
#define OSTREL_TRY(expr) \
  __extension__({ \
    auto&& ostrel_try_result_ = (expr); \
    if (!ostrel_try_result_) { \
      return std::unexpected(std::move(ostrel_try_result_).error()); \
    } \
    std::move(ostrel_try_result_).value(); \
  })

#define OSTREL_TRY_VOID(expr) \
  do { \
    auto&& ostrel_try_result_ = (expr); \
    if (!ostrel_try_result_) { \
      return std::unexpected(std::move(ostrel_try_result_).error()); \
    } \
  } while (false)
