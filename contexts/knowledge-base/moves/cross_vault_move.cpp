/*
 * Reads a vault's pending-move marker in two ways. The strict reading goes through the move's own
 * file reader and the full marker parser; the lenient one parses the raw bytes as JSON and looks
 * at one key. In both, a missing marker is an empty success, while an unusable one is a recovery
 * error.
 */
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"

#include "contexts/knowledge-base/moves/move_io.hpp"
#include "contexts/knowledge-base/moves/move_records.hpp"
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"
#include "platform/core/json.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::cross_vault_move {

StoreResult<std::optional<PendingMove>> pending_move(const VaultScope& scope) {
  auto read = OSTREL_TRY(io::read(scope, kPendingMarker));
  if (!read) return std::optional<PendingMove>{};
  // The read gave Base64 material; decoding restores the marker's text and checks it against the
  // hash.
  auto text = OSTREL_TRY(read->decode());
  auto marker = parse_marker(text);
  if (!marker) return core::fail(recovery("invalid pending marker"));
  if (!core::parse_uuid(marker->operation_id)) return core::fail(recovery("invalid operation id"));
  return std::optional<PendingMove>(PendingMove{marker->source_recent_id, marker->operation_id});
}

StoreResult<std::optional<std::string>> pending_operation(const VaultScope& scope) {
  auto bytes = OSTREL_TRY(read_at(scope, kPendingMarker, kMarkerBudget));
  if (!bytes) return std::optional<std::string>{};
  auto parsed = core::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return core::fail(recovery("invalid pending marker"));
  auto it = parsed->find("operationId");
  // Type is tested before the text is taken, so a number or null as the id is a recovery error
  // too.
  if (it == parsed->end() || !it->is_string() || !core::is_uuid_text(it->get<std::string>())) {
    return core::fail(recovery("invalid operation id"));
  }
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace ostrel::kb::cross_vault_move
