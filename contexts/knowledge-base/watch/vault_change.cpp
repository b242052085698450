/*
 * Turns a change kind into its text; a value outside the enumeration comes back as "modified".
 */
#include "contexts/knowledge-base/watch/vault_change.hpp"

namespace ostrel::kb {

std::string_view change_kind_text(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Created: return "created";
    case ChangeKind::Modified: return "modified";
    case ChangeKind::Removed: return "removed";
  }
  return "modified";
}

}  // namespace ostrel::kb
