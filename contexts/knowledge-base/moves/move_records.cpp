#include "contexts/knowledge-base/moves/move_records.hpp"

#include <array>

#include "platform/core/json_record.hpp"

namespace ostrel::kb::cross_vault_move {

using core::OrderedJson;

namespace {

constexpr std::array<std::string_view, 6> kPhaseNames = {
    "prepared", "committing", "sourceIsolated", "targetPublished", "completed", "cancelled"};

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson text_list(const std::vector<std::string>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

core::RecordShape shape(std::string_view expecting) {
  return core::RecordShape{.expecting = expecting, .array_form = true};
}

}  // namespace

std::string_view phase_text(MovePhase phase) {
  return kPhaseNames.at(static_cast<std::size_t>(phase));
}

OrderedJson to_json(const MoveRequest& request) {
  OrderedJson out = OrderedJson::object();
  out["operationId"] = request.operation_id;
  out["stableId"] = request.stable_id;
  out["sourceRecentId"] = request.source_recent_id;
  out["targetRecentId"] = request.target_recent_id;
  out["destinationPath"] = request.destination_path;
  out["newName"] = optional_text(request.new_name);
  out["expectedSourceHash"] = request.expected_source_hash;
  return out;
}

OrderedJson to_json(const ReferenceEdit& edit) {
  OrderedJson out = OrderedJson::object();
  out["recentId"] = edit.recent_id;
  out["stableId"] = edit.stable_id;
  out["relPath"] = edit.rel_path;
  out["beforeHash"] = edit.before_hash;
  out["beforeText"] = edit.before_text;
  out["afterText"] = edit.after_text;
  return out;
}

OrderedJson to_json(const SemanticPlan& plan) {
  OrderedJson out = OrderedJson::object();
  out["sourceText"] = plan.source_text;
  OrderedJson edits = OrderedJson::array();
  for (const auto& edit : plan.reference_edits) edits.push_back(to_json(edit));
  out["referenceEdits"] = std::move(edits);
  out["managedAttachments"] = text_list(plan.managed_attachments);
  out["checkedVaultIds"] = text_list(plan.checked_vault_ids);
  out["unavailableVaultIds"] = text_list(plan.unavailable_vault_ids);
  return out;
}

OrderedJson to_json(const MoveLocation& location) {
  OrderedJson out = OrderedJson::object();
  out["recentId"] = location.recent_id;
  out["instanceId"] = location.instance_id;
  out["relPath"] = location.rel_path;
  return out;
}

OrderedJson to_json(const Marker& marker) {
  OrderedJson out = OrderedJson::object();
  out["operationId"] = marker.operation_id;
  out["sourceRecentId"] = marker.source_recent_id;
  out["sourceInstanceId"] = marker.source_instance_id;
  return out;
}

OrderedJson to_json(const MoveReceipt& receipt) {
  OrderedJson out = OrderedJson::object();
  out["operationId"] = receipt.operation_id;
  out["stableId"] = receipt.stable_id;
  out["phase"] = std::string(phase_text(receipt.phase));
  out["source"] = to_json(receipt.source);
  out["target"] = to_json(receipt.target);
  out["authoritativeLocation"] = receipt.authoritative_location
                                     ? to_json(*receipt.authoritative_location)
                                     : OrderedJson(nullptr);
  OrderedJson consumers = OrderedJson::object();
  for (const auto& [name, result] : receipt.consumer_receipts) consumers[name] = result;
  out["consumerReceipts"] = std::move(consumers);
  out["affectedVaultIds"] = text_list(receipt.affected_vault_ids);
  return out;
}

std::string marker_text(const Marker& marker) {
  auto text = core::dump_compact(to_json(marker));
  return text ? *text : std::string();
}

template <class J>
core::Result<MoveRequest> decode_request(const J& value) {
  MoveRequest r;
  core::BasicRecordReader<J> reader(value, shape("struct MoveRequest"));
  reader.required("operationId", r.operation_id)
      .required("stableId", r.stable_id)
      .required("sourceRecentId", r.source_recent_id)
      .required("targetRecentId", r.target_recent_id)
      .required("destinationPath", r.destination_path)
      .optional("newName", r.new_name)
      .required("expectedSourceHash", r.expected_source_hash);
  OSTREL_TRY_VOID(reader.finish());
  return r;
}

template <class J>
core::Result<ReferenceEdit> decode_reference_edit(const J& value) {
  ReferenceEdit e;
  core::BasicRecordReader<J> reader(value, shape("struct ReferenceEdit"));
  reader.required("recentId", e.recent_id)
      .required("stableId", e.stable_id)
      .required("relPath", e.rel_path)
      .required("beforeHash", e.before_hash)
      .required("beforeText", e.before_text)
      .required("afterText", e.after_text);
  OSTREL_TRY_VOID(reader.finish());
  return e;
}

template <class J>
core::Result<SemanticPlan> decode_plan(const J& value) {
  SemanticPlan p;
  core::BasicRecordReader<J> reader(value, shape("struct SemanticPlan"));
  reader.required("sourceText", p.source_text)
      .required("referenceEdits", p.reference_edits,
                core::sequence_of([](const J& v) { return decode_reference_edit(v); }))
      .required("managedAttachments", p.managed_attachments)
      .required("checkedVaultIds", p.checked_vault_ids)
      .required("unavailableVaultIds", p.unavailable_vault_ids);
  OSTREL_TRY_VOID(reader.finish());
  return p;
}

template <class J>
core::Result<MoveLocation> decode_location(const J& value) {
  MoveLocation l;
  core::BasicRecordReader<J> reader(value, shape("struct MoveLocation"));
  reader.required("recentId", l.recent_id)
      .required("instanceId", l.instance_id)
      .required("relPath", l.rel_path);
  OSTREL_TRY_VOID(reader.finish());
  return l;
}

template <class J>
core::Result<MovePhase> decode_phase(const J& value) {
  auto index = OSTREL_TRY(core::read_variant_name(value, kPhaseNames));
  return static_cast<MovePhase>(index);
}

template <class J>
core::Result<Marker> decode_marker(const J& value) {
  Marker m;
  core::BasicRecordReader<J> reader(value, shape("struct Marker"));
  reader.required("operationId", m.operation_id)
      .required("sourceRecentId", m.source_recent_id)
      .required("sourceInstanceId", m.source_instance_id);
  OSTREL_TRY_VOID(reader.finish());
  return m;
}

core::Result<Marker> parse_marker(std::string_view text) {
  auto value = OSTREL_TRY(core::parse_record_json(text));
  return decode_marker(value);
}

std::vector<std::string> sorted_ids(const std::set<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

#define OSTREL_MOVE_RECORD_DECODERS(J) \
  template core::Result<MoveRequest> decode_request(const J&); \
  template core::Result<ReferenceEdit> decode_reference_edit(const J&); \
  template core::Result<SemanticPlan> decode_plan(const J&); \
  template core::Result<MoveLocation> decode_location(const J&); \
  template core::Result<MovePhase> decode_phase(const J&); \
  template core::Result<Marker> decode_marker(const J&);

OSTREL_MOVE_RECORD_DECODERS(core::Json)
OSTREL_MOVE_RECORD_DECODERS(core::OrderedJson)

}  // namespace ostrel::kb::cross_vault_move
