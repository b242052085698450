// Capture intents and receipts: prepare before a capture is published,
// complete after it.
#include "contexts/feed/infrastructure/input.hpp"
#include "contexts/feed/infrastructure/methods.hpp"
#include "contexts/feed/infrastructure/sql.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"

namespace ostrel::feed::methods {

// The checks run before the first write, and the result is the full payload as stored. Calling
// again for a signal that already has an intent writes nothing and returns the payload of the
// first call, even if receiptId or payload differ now. The revision check still comes first, so a
// repeat that carries an outdated expectedRevision fails before the stored intent is looked at.
JsonResult capture_prepare(Database& db, const Json& in) {
  const auto signal_id = input::string_at(in, "signalId");
  if (!signal_id) return core::fail("capture_signal_invalid");
  if (auto expected = input::string_at(in, "expectedRevision")) {
    const auto revision = OSTREL_TRY(sql::scalar_text(
        db, "SELECT revision FROM feed_signal_versions WHERE signal_id=?1", *signal_id));
    // A stored NULL revision counts as a mismatch too. Without expectedRevision in the input the
    // whole check is skipped.
    if (!revision || *revision != *expected) return core::fail("feed_agent_source_changed");
  }
  const Json* target = input::member(in, "target");
  if (!target || !target->is_object() || !input::string_at(*target, "recentId") ||
      !input::string_at(*target, "vaultInstanceId"))
    return core::fail("capture_target_unavailable");
  // Targets are compared as serialized text, so the whole object has to agree with the stored one,
  // not just recentId and vaultInstanceId.
  const std::string target_text = json_text(*target);

  {
    auto stmt = OSTREL_TRY(sql::statement(
        db, "SELECT payload,target FROM feed_capture_intents WHERE signal_id=?1", *signal_id));
    if (OSTREL_TRY(sql::step(stmt))) {
      // Both columns are copied out before the reset ends the read.
      const std::string payload = stmt->column_text(0), stored_target = stmt->column_text(1);
      stmt->reset();
      if (stored_target != target_text) return core::fail("capture_target_conflict");
      Json j = Json::parse(payload, nullptr, false);
      if (j.is_discarded()) return core::fail("stored capture payload is not JSON");
      return j;
    }
  }
  auto existing =
      sql::scalar_text(db, "SELECT id FROM capture_receipts WHERE signal_id=?1", *signal_id);
  // Having no receipt is the normal first-time case; any other error ends the call.
  if (!existing && existing.error() != sql::kNoRow) return core::fail(existing.error());
  const bool has_receipt = existing.has_value();
  const bool rebind_requested = input::is_true(in, "rebindLegacy");
  const auto receipt_id = input::string_at(in, "receiptId");
  bool rebind = false;
  // Reaching this point means the signal has no intent. A receipt found now can only be adopted by
  // an explicit rebind that names its id, and a rebind without a receipt is refused. With neither,
  // a new receipt is inserted below.
  if (has_receipt && rebind_requested) {
    if (!receipt_id || !*existing || *receipt_id != **existing)
      return core::fail("capture_receipt_invalid");
    // Only a receipt with no vault id, path or capture time, and still 'prepared', may be bound to
    // a target.
    const auto untouched = OSTREL_TRY(
        sql::scalar_int(db,
                        "SELECT vault_recent_id IS NULL AND raw_path IS NULL AND captured_at IS "
                        "NULL AND status='prepared' FROM capture_receipts WHERE id=?1",
                        *receipt_id));
    if (!untouched) return core::fail("legacy_capture_requires_reconciliation");
    rebind = true;
  } else if (has_receipt) {
    return core::fail("legacy_capture_manifest_unavailable");
  } else if (rebind_requested) {
    return core::fail("capture_receipt_invalid");
  }
  if (!receipt_id) return core::fail("capture_receipt_invalid");

  const Json* payload_in = input::member(in, "payload");
  // A missing or null payload starts as an empty object; any other non-object is refused.
  Json payload = payload_in && !payload_in->is_null() ? *payload_in : Json::object();
  if (!payload.is_object()) return core::fail("capture_payload_invalid");
  // The ids and target are written over whatever the caller's payload held under those names, so
  // the digest covers the values checked above.
  payload["receiptId"] = *receipt_id;
  if (rebind) {
    const Json* publication = input::member(in, "publicationId");
    payload["publicationId"] = publication ? *publication : Json(nullptr);
  }
  payload["signalId"] = *signal_id;
  payload["target"] = *target;
  // The digest is over the canonical writer's text, the form the vault's
  // capture verifies it over.
  const auto text = core::canonical_json(payload);
  if (!text) return core::fail("capture_payload_invalid");
  core::Sha256 sha;
  sha.update(*text);
  const std::string payload_digest = sha.finish_hex();
  // Added after hashing, so the digest written here is not part of the text it was computed from.
  payload["payloadDigest"] = payload_digest;
  const std::string recent = *input::string_at(*target, "recentId");

  if (rebind) {
    // The NULL conditions are repeated in the UPDATE, so a receipt bound since the check above
    // changes no row and is reported as a conflict instead of being overwritten.
    const int changed = OSTREL_TRY(
        sql::execute(db,
                     "UPDATE capture_receipts SET vault_recent_id=?1,hash=?2,status='prepared' "
                     "WHERE id=?3 AND vault_recent_id IS NULL "
                     "AND raw_path IS NULL AND captured_at IS NULL",
                     recent, payload_digest, *receipt_id));
    if (changed != 1) return core::fail("capture_target_conflict");
  } else {
    // Title, url and author come from the payload, with an empty string where one is absent.
    auto field = [&](const char* k) { return input::string_at(payload, k).value_or(""); };
    OSTREL_TRY(sql::execute(db,
                            "INSERT INTO "
                            "capture_receipts(id,signal_id,signal_title,url,author,hash,status,"
                            "created_at,vault_recent_id) "
                            "VALUES(?1,?2,?3,?4,?5,?6,'prepared',?7,?8)",
                            *receipt_id, *signal_id, field("title"), field("url"), field("author"),
                            payload_digest, now_iso(), recent));
  }
  // This row is what makes a repeat call return early. A receipt without it is handled as legacy
  // by the next call.
  OSTREL_TRY(
      sql::execute(db,
                   "INSERT INTO feed_capture_intents(receipt_id,signal_id,payload,target,digest) "
                   "VALUES(?1,?2,?3,?4,?5)",
                   *receipt_id, *signal_id, json_text(payload), target_text, payload_digest));
  return payload;
}

// An outcome other than exactly "complete", including a missing result, is recorded as a
// recoverable failure, so the same receipt can be completed by a later call.
JsonResult capture_complete(Database& db, const Json& in) {
  const auto receipt_id = input::string_at(in, "receiptId");
  if (!receipt_id) return core::fail("capture_receipt_invalid");
  const Json empty = Json::object();
  const Json* r = input::member(in, "result");
  const Json& result = r ? *r : empty;
  const bool completed =
      input::string_at(result, "outcome") == std::optional<std::string>("complete");
  const auto rel_path = input::string_at(result, "relPath");
  const Json* hit = input::member(result, "idempotentHit");
  // Only a JSON true counts. The flag is handed back in the reply and affects no write.
  const bool idempotent = hit && hit->is_boolean() && hit->get<bool>();
  // Completing must name a receipt that exists, and a completed receipt is
  // never downgraded by a later failed outcome.
  auto current =
      sql::scalar_text(db, "SELECT status FROM capture_receipts WHERE id=?1", *receipt_id);
  if (!current)
    return core::fail(current.error() == sql::kNoRow ? std::string("capture_receipt_invalid")
                                                     : current.error());
  std::string status = completed ? "completed" : "failed_recoverable";
  // A late failure for a completed receipt skips both updates, and the reply still says completed.
  if (!completed && current->value_or("") == "completed") {
    status = "completed";
  } else {
    const std::string now = now_iso();
    // COALESCE keeps the stored path when this call brings none, so a failure without relPath does
    // not erase an earlier one. The capture time is set only on completion, and completing again
    // moves it forward.
    const int changed = OSTREL_TRY(sql::execute(
        db,
        "UPDATE capture_receipts SET status=?1,raw_path=COALESCE(?2,raw_path),captured_at=CASE "
        "WHEN ?3 THEN ?4 ELSE captured_at END WHERE id=?5",
        status, rel_path, completed ? 1 : 0, now, *receipt_id));
    if (changed != 1) return core::fail("capture_receipt_invalid");
    // The signal is found through the receipt and gets the same timestamp as the capture.
    if (completed)
      OSTREL_TRY(sql::execute(db,
                              "UPDATE signals SET status='promoted',updated_at=?1 WHERE id=(SELECT "
                              "signal_id FROM capture_receipts WHERE id=?2)",
                              now, *receipt_id));
  }
  // rawPath repeats the relPath of this call, or null, and is not read back from the receipt.
  return Json{{"receiptId", *receipt_id},
              {"status", status},
              {"rawPath", rel_path ? Json(*rel_path) : Json(nullptr)},
              {"idempotentHit", idempotent}};
}

}  // namespace ostrel::feed::methods
