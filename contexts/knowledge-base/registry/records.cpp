/*
 * Turns the registry's records into JSON for the web UI. Plain records are described by
 * json_fields tables, which encode_record walks to write the keys in table order. The tables have
 * deduced return types, so they stand ahead of the to_json functions that use them. HomeVaultState
 * holds a variant and is assembled by hand.
 */
#include "contexts/knowledge-base/registry/records.hpp"

#include <type_traits>

#include "platform/core/json_fields.hpp"

namespace ostrel::kb::registry {

using core::OrderedJson;

OrderedJson to_json(VaultAvailability availability) {
  return availability == VaultAvailability::ok ? "ok" : "stale";
}

// The field tables (written only), found by the core codec through
// argument-dependent lookup.

auto json_fields(std::type_identity<VaultEntry>) {
  using R = VaultEntry;
  using core::required;
  // The enum needs its own writer, which sends it through to_json so that it appears as "ok" or
  // "stale" and not as a number.
  auto availability = core::written_as([](VaultAvailability a) { return to_json(a); });
  return core::record_fields<R>(
      {.expecting = "struct VaultEntry"}, required("recentId", &R::recent_id),
      required("displayName", &R::display_name), required("displayLocation", &R::display_location),
      required("availability", &R::availability, availability),
      required("lastOpenedAt", &R::last_opened_at), required("home", &R::home));
}

// The tag type lives in std; its template argument is what brings this namespace into the lookup,
// so the tables must stay in the namespace of their records.
auto json_fields(std::type_identity<HomeVaultProposal>) {
  using R = HomeVaultProposal;
  return core::record_fields<R>({.expecting = "struct HomeVaultProposal"},
                                core::required("displayName", &R::display_name),
                                core::required("displayLocation", &R::display_location));
}

auto json_fields(std::type_identity<HomeVaultReceipt>) {
  using R = HomeVaultReceipt;
  return core::record_fields<R>(
      {.expecting = "struct HomeVaultReceipt"}, core::required("vault", &R::vault),
      core::required("created", &R::created), core::required("confirmedAt", &R::confirmed_at));
}

auto json_fields(std::type_identity<StarterVaultReceipt>) {
  using R = StarterVaultReceipt;
  return core::record_fields<R>({.expecting = "struct StarterVaultReceipt"},
                                core::required("vault", &R::vault),
                                core::required("documentPath", &R::document_path));
}

OrderedJson to_json(const VaultEntry& entry) { return core::encode_record<OrderedJson>(entry); }

OrderedJson to_json(const HomeVaultProposal& proposal) {
  return core::encode_record<OrderedJson>(proposal);
}

// The "state" key tells the reader which second key to expect: "ready" comes with "vault", "unset"
// with "proposal", and the two do not appear together.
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
  return core::encode_record<OrderedJson>(receipt);
}

OrderedJson to_json(const StarterVaultReceipt& receipt) {
  return core::encode_record<OrderedJson>(receipt);
}

}  // namespace ostrel::kb::registry
