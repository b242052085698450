// The vault bridge's feed capture port (see feed_capture.hpp).
#include "apps/desktop/knowledge/feed_capture.hpp"

#include "apps/desktop/knowledge/open_vaults.hpp"
#include "contexts/knowledge-base/capture/capture_publication.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {

namespace feed_capture {

// Turns a vault failure into the port's error text. A host refusal gives the fixed
// target-unavailable text; a store failure gives compact JSON with code, message and, if known,
// path. If that JSON cannot be written, the fixed text is used again.
std::string error(const VaultFailure& failure) {
  if (failure.host_refusal()) return std::string(kCaptureTargetUnavailable);
  core::OrderedJson out;
  out["code"] = failure.code_text();
  out["message"] = failure.message;
  if (failure.path) out["path"] = *failure.path;
  auto text = core::dump_compact(out);
  return text ? std::move(*text) : std::string(kCaptureTargetUnavailable);
}

}  // namespace feed_capture

namespace {

using core::Json;
using Answer = core::Result<Json>;

// fn(DocumentStore&) on the vault's store under its lock, vault failures
// and a poisoned lock turned into the port's texts.
template <class Store, class Fn>
Answer on_store(Store store, Fn&& fn) {
  if (!store) return core::fail(feed_capture::error(store.error()));
  // `held` lives until `fn` has returned, so the whole callback runs under the store's lock. The
  // store handle is a parameter and outlives it.
  auto held = (*store)->hold();
  if (!held) return core::fail(std::string(kCaptureTargetUnavailable));
  return fn(held->store());
}

}  // namespace

Answer OpenVaults::targets(const feed::EffectPermit& permit) {
  OSTREL_TRY(permit.current());
  auto listed = list_recent();
  if (!listed) return core::fail(feed_capture::error(listed.error()));
  // The permit is asked again because it may have lapsed while the vaults were being listed.
  OSTREL_TRY(permit.current());
  Json out = Json::array();
  for (const auto& entry : *listed) {
    out.push_back(Json{{"name", entry.display_name}, {"recentId", entry.recent_id}});
  }
  return out;
}

Answer OpenVaults::target(std::string_view recent_id, const feed::EffectPermit& permit) {
  OSTREL_TRY(permit.current());
  return on_store(store_for(recent_id), [&](kb::DocumentStore& store) -> Answer {
    // Built once the store is held, so the permit handed to the capture code is the one consulted
    // under the lock, after any wait for it.
    const feed_capture::FinalPermit final_permit(permit);
    OSTREL_TRY(kb::capture::ensure_capture_identity(store, final_permit));
    return Json{{"recentId", std::string(recent_id)},
                {"vaultInstanceId", store.vault_instance_id()}};
  });
}

Answer OpenVaults::publish(const Json& request, const feed::EffectPermit& permit) {
  OSTREL_TRY(permit.current());
  // Points into `request`, which outlives the call. It stays null unless `target.recentId` is
  // present and a string, and each level is checked for its kind before it is searched.
  const Json* recent_id = nullptr;
  if (request.is_object()) {
    const auto target = request.find("target");
    if (target != request.end() && target->is_object()) {
      const auto found = target->find("recentId");
      if (found != target->end() && found->is_string()) recent_id = &*found;
    }
  }
  if (!recent_id) return core::fail(std::string(kCaptureTargetUnavailable));
  return on_store(store_for(recent_id->get_ref<const std::string&>()),
                  [&](kb::DocumentStore& store) -> Answer {
                    const feed_capture::FinalPermit final_permit(permit);
                    // The whole request is passed on; only the vault's id was read from it here.
                    return kb::capture::capture_publication(store, request, final_permit);
                  });
}

Answer OpenVaults::capture_location(std::string_view recent_id, std::string_view publication_id,
                                    const feed::EffectPermit& permit) {
  OSTREL_TRY(permit.current());
  return on_store(store_for(recent_id), [&](kb::DocumentStore& store) -> Answer {
    auto status = OSTREL_TRY(kb::capture::capture_publication_status(store, publication_id));
    // No status for this publication gives the receipt-unavailable text, whereas a status without
    // a string at `objectRef.stableId` gives the receipt-invalid one.
    if (!status) return core::fail(std::string(kCaptureReceiptUnavailable));
    Json record = std::move(*status);
    const Json* stable_id = nullptr;
    if (record.is_object()) {
      const auto ref = record.find("objectRef");
      if (ref != record.end() && ref->is_object()) {
        const auto found = ref->find("stableId");
        if (found != ref->end() && found->is_string()) stable_id = &*found;
      }
    }
    if (!stable_id) return core::fail(std::string(kCaptureReceiptInvalid));
    // The path is looked up through the document's identity, so the answer gives the place the
    // store reports now. `stable_id` points into `record`, so it is used before members are added
    // there.
    auto read = store.read(stable_id->get_ref<const std::string&>());
    if (!read) return core::fail(feed_capture::error(from_store(read.error())));
    record["relPath"] = read->rel_path;
    record["recentId"] = std::string(recent_id);
    // Last check before the answer leaves: a permit that lapsed during the reads yields its error
    // instead of the location.
    OSTREL_TRY(permit.current());
    return record;
  });
}

}  // namespace ostrel::desktop::knowledge
