/*
 * Splits a vault's version text into revision and digest; the port's own errors pass through
 * unchanged.
 */
#include "apps/desktop/ports/vault_documents.hpp"

#include "apps/desktop/shell/reply_codes.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {

TabraResult<TabraVersion> tabra_version(VaultDocuments& vaults, const std::string& recent_id,
                                        const std::string& stable_id) {
  const std::string text = OSTREL_TRY(vaults.context_tabra_version(recent_id, stable_id));
  auto parsed = core::parse_json(text);
  // The size is tested before either index, so ["r"] is refused instead of being read past its
  // end.
  if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() ||
      !(*parsed)[1].is_string())
    return code(reply_codes::kSourceUnavailable);
  return TabraVersion{(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>()};
}

}  // namespace ostrel::desktop
