#pragma once
// The vault side of agent context: whether a source exists, a vault's root,
// one document's bytes and name, and the page-by-page enumeration of a
// whole vault or one folder with reads of the enumerated documents. Every
// failure is "source_unavailable", "scope_denied" or "source_stale"; store
// errors stay inside. Each call holds the vault's store lock for its work.
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/ports/vault_documents.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::agent::vault_context {

template <class T>
using Result = core::Result<T, std::string>;

inline constexpr std::size_t kPageSize = 128;
inline constexpr std::size_t kMaxItems = 10'000;
inline constexpr std::size_t kMaxFolders = 2'048;
inline constexpr std::uint64_t kReadBudget = 8'388'608;

core::Status<std::string> identity(VaultDocuments& vaults, const std::string& recent_id,
                                   const std::string& id, const std::string& kind);
Result<std::string> working_directory(VaultDocuments& vaults, const std::string& recent_id);
Result<core::Json> document(VaultDocuments& vaults, const std::string& recent_id,
                            const std::string& stable_id);
Result<std::string> file_name(VaultDocuments& vaults, const std::string& recent_id,
                              const std::string& id);
// "enumerate" or "readObject" over the vault, or over `folder` when given.
Result<core::Json> scope(VaultDocuments& vaults, const std::string& recent_id,
                         const std::string& operation, const core::Json& request,
                         const std::optional<std::string>& folder);

}  // namespace ostrel::desktop::agent::vault_context
