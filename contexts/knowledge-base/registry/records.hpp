#pragma once
// Records the vault registry hands to the web UI. Serialised as compact JSON
// objects with their keys in the order written here; never read back.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/core/json.hpp"

namespace ostrel::kb::registry {

enum class VaultAvailability { ok, stale };

struct VaultEntry {
  std::string recent_id;
  std::string display_name;
  std::string display_location;
  VaultAvailability availability = VaultAvailability::stale;
  std::uint64_t last_opened_at = 0;
  bool home = false;

  bool operator==(const VaultEntry&) const = default;
};

struct HomeVaultProposal {
  std::string display_name;
  std::string display_location;
};

// "ready" with the Home vault, or "unset" with a proposal.
struct HomeVaultState {
  std::variant<VaultEntry, HomeVaultProposal> value;
};

struct HomeVaultReceipt {
  VaultEntry vault;
  bool created = false;
  std::uint64_t confirmed_at = 0;
};

struct StarterVaultReceipt {
  VaultEntry vault;
  std::string document_path;
};

core::OrderedJson to_json(VaultAvailability availability);
core::OrderedJson to_json(const VaultEntry& entry);
core::OrderedJson to_json(const HomeVaultProposal& proposal);
core::OrderedJson to_json(const HomeVaultState& state);
core::OrderedJson to_json(const HomeVaultReceipt& receipt);
core::OrderedJson to_json(const StarterVaultReceipt& receipt);

// Compact JSON text of any record above.
template <class Record>
core::Result<std::string> to_json_text(const Record& record) {
  return core::dump_compact(to_json(record));
}

}  // namespace ostrel::kb::registry
