#include "contexts/knowledge-base/registry/records.hpp"

namespace ostrel::kb::registry {

using core::OrderedJson;

OrderedJson to_json(VaultAvailability availability) {
  return availability == VaultAvailability::ok ? "ok" : "stale";
}

OrderedJson to_json(const VaultEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["recentId"] = entry.recent_id;
  out["displayName"] = entry.display_name;
  out["displayLocation"] = entry.display_location;
  out["availability"] = to_json(entry.availability);
  out["lastOpenedAt"] = entry.last_opened_at;
  out["home"] = entry.home;
  return out;
}

OrderedJson to_json(const HomeVaultProposal& proposal) {
  OrderedJson out = OrderedJson::object();
  out["displayName"] = proposal.display_name;
  out["displayLocation"] = proposal.display_location;
  return out;
}

OrderedJson to_json(const HomeVaultState& state) {
  OrderedJson out = OrderedJson::object();
  if (const auto* vault = std::get_if<VaultEntry>(&state.value)) {
    out["state"] = "ready";
    out["vault"] = to_json(*vault);
  } else {
    out["state"] = "unset";
    out["proposal"] = to_json(std::get<HomeVaultProposal>(state.value));
  }
  return out;
}

OrderedJson to_json(const HomeVaultReceipt& receipt) {
  OrderedJson out = OrderedJson::object();
  out["vault"] = to_json(receipt.vault);
  out["created"] = receipt.created;
  out["confirmedAt"] = receipt.confirmed_at;
  return out;
}

OrderedJson to_json(const StarterVaultReceipt& receipt) {
  OrderedJson out = OrderedJson::object();
  out["vault"] = to_json(receipt.vault);
  out["documentPath"] = receipt.document_path;
  return out;
}

}  // namespace ostrel::kb::registry
