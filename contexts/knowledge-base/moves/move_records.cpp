/*
 * Maps the records of a move to JSON and back. Each record has one field table, which the core
 * codec uses for both directions, so the encoders and decoders below are thin wrappers that name a
 * type. The phase is the exception: it travels as a name, converted through a table indexed by the
 * enumerator's value. The decoders are templates defined here and instantiated at the end for the
 * two JSON value types.
 */
#include "contexts/knowledge-base/moves/move_records.hpp"

#include <array>
#include <type_traits>

#include "platform/core/json_fields.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::kb::cross_vault_move {

using core::OrderedJson;

namespace {

// The position of a name is the numeric value of its `MovePhase`, so the order must follow the
// enumeration. Inserting a name in the middle shifts all later phases.
constexpr std::array<std::string_view, 6> kPhaseNames = {
    "prepared", "committing", "sourceIsolated", "targetPublished", "completed", "cancelled"};

// Keeps the `array_form` setting the same for all records; only the expected type's description
// differs between them.
constexpr core::RecordShape shape(std::string_view expecting) {
  return core::RecordShape{.expecting = expecting, .array_form = true};
}

}  // namespace

std::string_view phase_text(MovePhase phase) {
  // The bounds-checked `at` throws on a value outside the table instead of reading past it.
  return kPhaseNames.at(static_cast<std::size_t>(phase));
}

template <class J>
core::Result<MovePhase> decode_phase(const J& value) {
  // The inverse of `phase_text`: "sourceIsolated" is found at index 2 and cast to the phase with
  // value 2. An unknown name is returned as an error before the cast.
  auto index = OSTREL_TRY(core::read_variant_name(value, kPhaseNames));
  return static_cast<MovePhase>(index);
}

// The field tables, found by the core codec through argument-dependent lookup.

auto json_fields(std::type_identity<MoveRequest>) {
  using R = MoveRequest;
  // The quoted names are the JSON keys, independent of the C++ members: a member can be renamed
  // freely, while a changed key no longer matches records already written. Only `newName` may be
  // left out.
  return core::record_fields<R>(shape("struct MoveRequest"),
                                core::required("operationId", &R::operation_id),
                                core::required("stableId", &R::stable_id),
                                core::required("sourceRecentId", &R::source_recent_id),
                                core::required("targetRecentId", &R::target_recent_id),
                                core::required("destinationPath", &R::destination_path),
                                core::optional("newName", &R::new_name),
                                core::required("expectedSourceHash", &R::expected_source_hash));
}

auto json_fields(std::type_identity<ReferenceEdit>) {
  using R = ReferenceEdit;
  return core::record_fields<R>(
      shape("struct ReferenceEdit"), core::required("recentId", &R::recent_id),
      core::required("stableId", &R::stable_id), core::required("relPath", &R::rel_path),
      core::required("beforeHash", &R::before_hash), core::required("beforeText", &R::before_text),
      core::required("afterText", &R::after_text));
}

auto json_fields(std::type_identity<SemanticPlan>) {
  using R = SemanticPlan;
  // Both vault lists are required, so a plan has to say which vaults were unavailable, if only
  // with an empty list.
  return core::record_fields<R>(shape("struct SemanticPlan"),
                                core::required("sourceText", &R::source_text),
                                core::required("referenceEdits", &R::reference_edits),
                                core::required("managedAttachments", &R::managed_attachments),
                                core::required("checkedVaultIds", &R::checked_vault_ids),
                                core::required("unavailableVaultIds", &R::unavailable_vault_ids));
}

auto json_fields(std::type_identity<MoveLocation>) {
  using R = MoveLocation;
  return core::record_fields<R>(
      shape("struct MoveLocation"), core::required("recentId", &R::recent_id),
      core::required("instanceId", &R::instance_id), core::required("relPath", &R::rel_path));
}

auto json_fields(std::type_identity<Marker>) {
  using R = Marker;
  // These three values are enough to get from a marker to its move: the source vault to look in,
  // that vault's instance, and the operation id.
  return core::record_fields<R>(shape("struct Marker"),
                                core::required("operationId", &R::operation_id),
                                core::required("sourceRecentId", &R::source_recent_id),
                                core::required("sourceInstanceId", &R::source_instance_id));
}

// Written only: a receipt is an answer, never read back.
auto json_fields(std::type_identity<MoveReceipt>) {
  using R = MoveReceipt;
  // The phase gets its own codec so that it appears under its name and not as a number. The codec
  // needs both directions, even though the receipt is only written.
  auto phase = core::codec([](MovePhase p) { return std::string(phase_text(p)); },
                           [](const auto& v) { return decode_phase(v); });
  return core::record_fields<R>(
      shape("struct MoveReceipt"), core::required("operationId", &R::operation_id),
      core::required("stableId", &R::stable_id), core::required("phase", &R::phase, phase),
      core::required("source", &R::source), core::required("target", &R::target),
      core::optional("authoritativeLocation", &R::authoritative_location),
      core::required("consumerReceipts", &R::consumer_receipts),
      core::required("affectedVaultIds", &R::affected_vault_ids));
}

// The encoders produce ordered JSON, which keeps the keys in the order of the field table, so
// equal records give equal text.
OrderedJson to_json(const MoveRequest& request) {
  return core::encode_record<OrderedJson>(request);
}
OrderedJson to_json(const ReferenceEdit& edit) { return core::encode_record<OrderedJson>(edit); }
OrderedJson to_json(const SemanticPlan& plan) { return core::encode_record<OrderedJson>(plan); }
OrderedJson to_json(const MoveLocation& location) {
  return core::encode_record<OrderedJson>(location);
}
OrderedJson to_json(const Marker& marker) { return core::encode_record<OrderedJson>(marker); }
OrderedJson to_json(const MoveReceipt& receipt) {
  return core::encode_record<OrderedJson>(receipt);
}

// An empty result means that encoding failed, since the JSON text of a record is never empty. A
// caller must check for it before using the text as a marker's content.
std::string marker_text(const Marker& marker) {
  auto text = core::dump_compact(to_json(marker));
  return text ? *text : std::string();
}

template <class J>
core::Result<MoveRequest> decode_request(const J& value) {
  return core::decode_record<MoveRequest>(value);
}
template <class J>
core::Result<ReferenceEdit> decode_reference_edit(const J& value) {
  return core::decode_record<ReferenceEdit>(value);
}
template <class J>
core::Result<SemanticPlan> decode_plan(const J& value) {
  return core::decode_record<SemanticPlan>(value);
}
template <class J>
core::Result<MoveLocation> decode_location(const J& value) {
  return core::decode_record<MoveLocation>(value);
}
template <class J>
core::Result<Marker> decode_marker(const J& value) {
  return core::decode_record<Marker>(value);
}

// Fails in two stages, on text that is not JSON and on JSON that does not fit the marker's fields;
// both come back as an error result, so torn or foreign bytes can be passed in.
core::Result<Marker> parse_marker(std::string_view text) {
  auto value = OSTREL_TRY(core::parse_record_json(text));
  return decode_marker(value);
}

// Relies on the set's own order: its elements are unique and ascending, so {"b", "a"} gives "a",
// "b" without a sort.
std::vector<std::string> sorted_ids(const std::set<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

// The decoder bodies are visible only in this translation unit, so callers elsewhere link against
// these explicit instantiations. A new decoder has to be added to this list, or its use in another
// source file fails at link time.
#define OSTREL_MOVE_RECORD_DECODERS(J) \
  template core::Result<MoveRequest> decode_request(const J&); \
  template core::Result<ReferenceEdit> decode_reference_edit(const J&); \
  template core::Result<SemanticPlan> decode_plan(const J&); \
  template core::Result<MoveLocation> decode_location(const J&); \
  template core::Result<MovePhase> decode_phase(const J&); \
  template core::Result<Marker> decode_marker(const J&);

// Both value types are covered, so a record can be decoded from either. A further JSON type would
// need its own line here.
OSTREL_MOVE_RECORD_DECODERS(core::Json)
OSTREL_MOVE_RECORD_DECODERS(core::OrderedJson)

}  // namespace ostrel::kb::cross_vault_move
