#pragma once
// The journal of one cross-vault move, kept in the source vault as
// ".ostrel/cross-vault-moves/{operationId}/journal.json": the request, both
// locations, the note as it was, every file write with its before-image and
// after-image, the read guards, the version listing, the plan, the
// consumers' acknowledgements and the phase. Every lifecycle step loads and
// validates it first and persists it after each durable step.
//
// A staged or applied file is recorded by hash and inode only: its bytes are
// the change's after-image already, so the journal does not grow while a
// move commits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/moves/move_io.hpp"
#include "contexts/knowledge-base/moves/move_records.hpp"

namespace ostrel::kb::cross_vault_move {

inline constexpr std::string_view kMovesDir = ".ostrel/cross-vault-moves";
inline constexpr std::uint64_t kJournalBudget = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxChanges = 1000;
inline constexpr std::uint8_t kJournalSchema = 1;

struct Change {
  std::string recent_id;
  std::string instance_id;
  std::string rel_path;
  std::optional<Material> before;
  std::string after;  // Base64
  std::string after_hash;
  std::optional<FileStamp> applied;
  std::optional<FileStamp> staged;
  std::string stage_path;

  // The vault's file at `rel_path` now becomes the before-image.
  static StoreResult<Change> make(const VaultAccess& vault, std::string_view instance_id,
                                  std::string_view recent_id, std::string_view rel_path,
                                  std::string_view after_image);
  // The decoded after-image, proved against `after_hash`.
  StoreResult<std::string> after_bytes() const;

  friend bool operator==(const Change&, const Change&) = default;
};

struct ReadGuard {
  std::string recent_id;
  std::string instance_id;
  std::string rel_path;
  std::optional<Material> material;

  friend bool operator==(const ReadGuard&, const ReadGuard&) = default;
};

struct Journal {
  std::uint8_t schema_version = kJournalSchema;
  MoveRequest request;
  MoveLocation source;
  MoveLocation target;
  Material original;
  MovePhase phase = MovePhase::Prepared;
  std::vector<Change> changes;
  ConsumerReceipts consumer_receipts;
  std::optional<SemanticPlan> semantic_plan;
  std::vector<ReadGuard> read_guards;
  std::vector<std::string> version_directory;

  MoveReceipt receipt() const;
  friend bool operator==(const Journal&, const Journal&) = default;
};

// ".ostrel/cross-vault-moves/{operationId}".
std::string operation_dir(std::string_view operation_id);
std::string journal_path(std::string_view operation_id);
std::string stage_path(std::string_view operation_id, std::size_t index);

core::OrderedJson to_json(const Journal& journal);
core::Result<Journal> parse_journal(std::string_view text);
// The compact text; "cannot encode journal" when a text is not UTF-8.
StoreResult<std::string> encode_journal(const Journal& journal);

// Whether `rel_path` is one a move may write (the note's side files, the
// root property manifest, the registry and its backup, attachments,
// Markdown notes).
bool allowed_material_path(std::string_view rel_path, std::string_view stable_id);
// The text after the last "." (the whole name without one), ASCII
// lower-cased, is "md" or "markdown".
bool markdown(std::string_view name);

// `instance_id` is the store's vault instance id.
StoreResult<Journal> load(const VaultAccess& vault, std::string_view instance_id,
                          std::string_view operation_id);
StoreStatus persist(const VaultAccess& vault, const Journal& journal);
// The encoded size the journal will reach once every change is staged and
// applied: prepare refuses a move over the budget before it writes.
StoreResult<std::uint64_t> final_journal_size(const Journal& journal);

}  // namespace ostrel::kb::cross_vault_move
