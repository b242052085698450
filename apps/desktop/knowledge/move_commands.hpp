#pragma once
// The cross-vault move commands: "knowledge_cross_vault_move" runs one step
// of a move (prepare, commit, cancel, status, workspace acknowledgement)
// with every participant vault's store locked, settles the move's consumers
// after a commit that published the note and emits
// "knowledge:cross-vault-moved"; "knowledge_pending_vault_moves" lists the
// moves that still fence a registered vault, with the vaults whose marker
// cannot be read listed one by one beside them.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

// The reader store's side of a move, as managed state under this name when
// the program has one: it checks, then re-points the note's annotations
// from the previous to the next annotation key (at most once per
// operation). Without it the program keeps no annotations to follow.
struct MoveReaderConsumer {
  std::function<core::Status<std::string>(std::string_view operation_id,
                                          std::string_view previous_key, std::string_view next_key)>
      check;
  std::function<core::Status<std::string>(std::string_view operation_id,
                                          std::string_view previous_key, std::string_view next_key)>
      apply;
};
inline constexpr std::string_view kMoveReaderConsumerState = "MoveReaderConsumer";

// The agent host's side of a move, as managed state when the program has an
// agent area (which sits above this one): it drops what the host holds of
// the moved note (root ref, object ref). Without it there is nothing to drop.
struct MoveSourcesConsumer {
  std::function<core::Status<std::string>(const std::string& root_ref,
                                          const std::string& object_ref)>
      invalidate;
};

// "vault:{sha256 hex of the root path}:{stableId}"; bytes of the path that
// are not UTF-8 are hashed as U+FFFD.
std::string annotation_key(std::string_view vault_root, std::string_view stable_id);

core::Status<> register_move_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
