#pragma once
// A vault failure as the UI receives it (ports/vault_failure.hpp, where the
// other areas read it too), and its texts.
#include <string>
#include <string_view>

#include "apps/desktop/ports/vault_failure.hpp"
#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::knowledge {

using desktop::envelope;
using desktop::from_store;
using desktop::HostRefusal;
using desktop::lift;
using desktop::Lifted;
using desktop::refusal_text;
using desktop::VaultFailure;
using desktop::VaultResult;

inline constexpr std::string_view kHostUnavailable = refusal_text(HostRefusal::HostUnavailable);
inline constexpr std::string_view kUnauthorized = refusal_text(HostRefusal::Unauthorized);
inline constexpr std::string_view kScopeDenied = refusal_text(HostRefusal::ScopeDenied);

}  // namespace ostrel::desktop::knowledge
