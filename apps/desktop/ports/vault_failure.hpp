#pragma once
// A vault failure as the UI receives it, and the lift of the knowledge
// base's results into it: the value every vault port answers with. The vault
// owner (knowledge::OpenVaults) makes them; the areas that reach vaults
// through a port read them. Areas meet only through the ports of this
// folder, which include no area.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

// A refusal of the host itself: no dialog or a poisoned lock, a path outside
// its scope, a caller it does not serve.
enum class HostRefusal : std::uint8_t { HostUnavailable, ScopeDenied, Unauthorized };

constexpr std::string_view refusal_text(HostRefusal refusal) {
  switch (refusal) {
    case HostRefusal::HostUnavailable: return "knowledge_vault_host_unavailable";
    case HostRefusal::ScopeDenied: return "knowledge_vault_scope_denied";
    case HostRefusal::Unauthorized: return "unauthorized";
  }
  return "knowledge_vault_host_unavailable";
}

// A store error as {code, message, path?}; or, with a refusal, a refusal of
// the host whose reply is its code text alone.
struct VaultFailure {
  kb::StoreErrorCode code = kb::StoreErrorCode::Internal;
  std::string message;
  std::optional<std::string> path;
  std::optional<HostRefusal> refusal;

  static VaultFailure host(HostRefusal refusal) { return VaultFailure{{}, {}, {}, refusal}; }

  bool host_refusal() const { return refusal.has_value(); }
  // The code as the UI reads it.
  std::string_view code_text() const {
    return refusal ? refusal_text(*refusal) : kb::code_text(code);
  }
};

// The compact JSON text of a store failure, keys "code", "message", "path".
std::string envelope(const VaultFailure& failure);

template <class T>
using VaultResult = core::Result<T, VaultFailure>;

inline VaultFailure from_store(const kb::StoreError& error) {
  return VaultFailure{error.code(), error.message(), error.path(), std::nullopt};
}

// A value, a knowledge-base result or a vault result, as a vault result.
// The result is taken by reference and only its contents are moved: a
// whole std::expected is never move-constructed on this path.
template <class R>
struct Lifted {
  using type = R;
  static VaultResult<R> lift(R& value) { return VaultResult<R>(std::in_place, std::move(value)); }
};
template <class T>
struct Lifted<kb::StoreResult<T>> {
  using type = T;
  static VaultResult<T> lift(kb::StoreResult<T>& result) {
    if (!result) return core::fail(from_store(result.error()));
    return VaultResult<T>(std::in_place, std::move(*result));
  }
};
template <>
struct Lifted<kb::StoreStatus> {
  using type = std::monostate;
  static VaultResult<std::monostate> lift(kb::StoreStatus& result) {
    if (!result) return core::fail(from_store(result.error()));
    return std::monostate{};
  }
};
template <class T>
struct Lifted<VaultResult<T>> {
  using type = T;
  static VaultResult<T> lift(VaultResult<T>& result) {
    if (!result) return core::fail(std::move(result).error());
    return VaultResult<T>(std::in_place, std::move(*result));
  }
};

template <class R>
VaultResult<typename Lifted<std::remove_cvref_t<R>>::type> lift(R&& result) {
  return Lifted<std::remove_cvref_t<R>>::lift(result);
}

}  // namespace ostrel::desktop
