#pragma once
// The plain records of a cross-vault move and their JSON form, shared by the
// journal, the pending-move marker, the move command's argument and its
// answer. Writers are compact, keys in declaration order, every key written
// (an absent value as null). Readers take keys in any order or the
// positional array form, refuse unknown and repeated keys, and keep values
// exactly as received: the lifecycle checks their form.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::kb::cross_vault_move {

struct MoveRequest {
  std::string operation_id;
  std::string stable_id;
  std::string source_recent_id;
  std::string target_recent_id;
  std::string destination_path;
  std::optional<std::string> new_name;
  std::string expected_source_hash;

  friend bool operator==(const MoveRequest&, const MoveRequest&) = default;
};

struct ReferenceEdit {
  std::string recent_id;
  std::string stable_id;
  std::string rel_path;
  std::string before_hash;
  std::string before_text;
  std::string after_text;

  friend bool operator==(const ReferenceEdit&, const ReferenceEdit&) = default;
};

struct SemanticPlan {
  std::string source_text;
  std::vector<ReferenceEdit> reference_edits;
  std::vector<std::string> managed_attachments;
  std::vector<std::string> checked_vault_ids;
  std::vector<std::string> unavailable_vault_ids;

  friend bool operator==(const SemanticPlan&, const SemanticPlan&) = default;
};

struct MoveLocation {
  std::string recent_id;
  std::string instance_id;
  std::string rel_path;

  friend bool operator==(const MoveLocation&, const MoveLocation&) = default;
};

enum class MovePhase {
  Prepared,
  Committing,
  SourceIsolated,
  TargetPublished,
  Completed,
  Cancelled
};

std::string_view phase_text(MovePhase phase);

struct Marker {
  std::string operation_id;
  std::string source_recent_id;
  std::string source_instance_id;

  friend bool operator==(const Marker&, const Marker&) = default;
};

using ConsumerReceipts = std::map<std::string, std::string>;

struct MoveReceipt {
  std::string operation_id;
  std::string stable_id;
  MovePhase phase = MovePhase::Prepared;
  MoveLocation source;
  MoveLocation target;
  std::optional<MoveLocation> authoritative_location;
  ConsumerReceipts consumer_receipts;
  std::vector<std::string> affected_vault_ids;

  friend bool operator==(const MoveReceipt&, const MoveReceipt&) = default;
};

// Writers (ordered JSON values; dump_compact gives the record's text).
core::OrderedJson to_json(const MoveRequest& request);
core::OrderedJson to_json(const ReferenceEdit& edit);
core::OrderedJson to_json(const SemanticPlan& plan);
core::OrderedJson to_json(const MoveLocation& location);
core::OrderedJson to_json(const Marker& marker);
core::OrderedJson to_json(const MoveReceipt& receipt);
// The compact text of a marker (never fails: every text is a decoded JSON
// string or an id of our own).
std::string marker_text(const Marker& marker);

// Readers over either value form; the message is the JSON reader's.
template <class J>
core::Result<MoveRequest> decode_request(const J& value);
template <class J>
core::Result<ReferenceEdit> decode_reference_edit(const J& value);
template <class J>
core::Result<SemanticPlan> decode_plan(const J& value);
template <class J>
core::Result<MoveLocation> decode_location(const J& value);
template <class J>
core::Result<MovePhase> decode_phase(const J& value);
template <class J>
core::Result<Marker> decode_marker(const J& value);

// A marker file's text: the record alone, only white space after it.
core::Result<Marker> parse_marker(std::string_view text);

// The sorted set written as `affectedVaultIds`.
std::vector<std::string> sorted_ids(const std::set<std::string>& ids);

}  // namespace ostrel::kb::cross_vault_move
