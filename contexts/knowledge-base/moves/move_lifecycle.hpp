#pragma once
// The steps of a cross-vault move over the stores of its vaults: prepare
// (check, journal, markers, staging), commit (check again, isolate the
// source note, publish every change), acknowledgements of the consumers
// (completion removes the markers), and cancel before commit. Each step
// loads the journal from the source vault first and persists it after every
// durable substep, so the next call after a crash goes on from there; no
// step undoes a finished substep.
//
// The caller holds every participant store locked (ascending `recentId`)
// for the whole call; nothing here takes a lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/moves/move_journal.hpp"
#include "contexts/knowledge-base/moves/move_records.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::cross_vault_move {

struct ReferenceStore {
  std::string recent_id;
  DocumentStore* store = nullptr;
};

struct Participants {
  DocumentStore& source;
  DocumentStore& target;
  std::vector<ReferenceStore> references;  // ascending recentId
};

inline constexpr std::string_view kConsumerReader = "reader";
inline constexpr std::string_view kConsumerSources = "sources";
inline constexpr std::string_view kConsumerWorkspace = "workspace";
inline constexpr std::string_view kConsumerProjections = "projections";
inline constexpr std::string_view kUpdated = "updated";
inline constexpr std::string_view kRebuildPending = "rebuild-pending";

StoreResult<MoveReceipt> prepare_planned(const Participants& participants,
                                         const MoveRequest& request,
                                         const std::optional<SemanticPlan>& plan);
StoreResult<MoveReceipt> commit_with(const Participants& participants,
                                     std::string_view operation_id);
StoreResult<MoveReceipt> cancel_with(const Participants& participants,
                                     std::string_view operation_id);
StoreResult<MoveReceipt> acknowledge_with(const Participants& participants,
                                          std::string_view operation_id, std::string_view consumer,
                                          std::string_view result);

StoreResult<MoveReceipt> status(DocumentStore& source, std::string_view operation_id);
StoreResult<std::vector<std::string>> participants(DocumentStore& source,
                                                   std::string_view operation_id);
StoreResult<std::optional<SemanticPlan>> semantic_plan(DocumentStore& source,
                                                       std::string_view operation_id);

StoreStatus check_instances(DocumentStore& source, DocumentStore& target, const Journal& journal);
StoreResult<DocumentStore*> store_for(const Participants& participants, const Journal& journal,
                                      const Change& change);
StoreResult<std::vector<std::string>> version_directory(DocumentStore& store,
                                                        std::string_view stable_id);
// Removes this operation's marker from every participant (source, target,
// references in order); another operation's marker is left when tolerated,
// else stops the loop. A marker whose bytes are a first part of
// `own_marker` (this move's marker, torn by a crash while it was created) is
// removed too.
StoreStatus clear_markers(const Participants& participants, std::string_view operation_id,
                          bool tolerate_others, std::string_view own_marker = {});

// A vault's marker as it was read, before anything else about its move:
// `move` is none when the bytes are no marker record with a UUID id.
struct FoundMarker {
  Material material;
  std::optional<PendingMove> move;
};
StoreResult<std::optional<FoundMarker>> find_marker(DocumentStore& store);
// Whether `source` holds the journal of `operation_id`; its read errors are
// returned. Prepare persists the journal before it writes any marker and no
// step removes a journal, so a marker read before this answers false names
// a move that never was: nothing can commit or cancel it.
StoreResult<bool> journal_present(DocumentStore& source, std::string_view operation_id);
// Removes the marker `found` read, only while the file still holds it.
StoreStatus remove_found_marker(DocumentStore& store, const FoundMarker& found);

}  // namespace ostrel::kb::cross_vault_move
