#pragma once
// The vault side of agent context, behind OpenVaults' context reads:
// whether a source exists, one document's bytes, name and revision, and
// the page-by-page enumeration of a
// whole vault or one folder with reads of the enumerated documents. Every
// failure is "source_unavailable", "scope_denied" or "source_stale"; store
// errors stay inside. Each call holds the vault's store lock for its work.
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/knowledge/open_vaults.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::knowledge::vault_context {

template <class T>
using Result = core::Result<T, std::string>;

inline constexpr std::size_t kPageSize = 128;
inline constexpr std::size_t kMaxItems = 10'000;
inline constexpr std::size_t kMaxFolders = 2'048;
inline constexpr std::uint64_t kReadBudget = 8'388'608;

core::Status<std::string> identity(OpenVaults& vaults, const std::string& recent_id,
                                   const std::string& id, const std::string& kind);
Result<core::Json> document(OpenVaults& vaults, const std::string& recent_id,
                            const std::string& stable_id);
Result<std::string> file_name(OpenVaults& vaults, const std::string& recent_id,
                              const std::string& id);
Result<std::string> revision(OpenVaults& vaults, const std::string& recent_id,
                             const std::string& stable_id);
// "enumerate" or "readObject" over the vault, or over `folder` when given.
Result<core::Json> scope(OpenVaults& vaults, const std::string& recent_id,
                         const std::string& operation, const core::Json& request,
                         const std::optional<std::string>& folder);

}  // namespace ostrel::desktop::knowledge::vault_context
