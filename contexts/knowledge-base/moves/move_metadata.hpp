#pragma once
// The metadata plan of a cross-vault move: the whole-file changes that carry
// a note's identity entry, property entry and definitions, managed
// attachments and side files (versions with pins, table layout, revision
// draft) from the source vault to the target, with every collision in the
// target refused first. It writes nothing but the identity registries that
// must exist on disk before they can be planned.
//
// Moving a note back where it came from works: a target file whose bytes
// equal the incoming ones (an attachment or side file the note left behind
// on its way out) is accepted as it is and planned no change.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/moves/move_journal.hpp"
#include "contexts/knowledge-base/properties/property_model.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::cross_vault_move::metadata {

inline constexpr std::size_t kMaxReferenceEdits = 500;
inline constexpr std::size_t kMaxManagedAttachments = 100;
inline constexpr std::string_view kStagingBudgetMessage = "移动内容超过 16 MiB 暂存上限，未移动";

struct SourceNote {
  std::string rel_path;
  std::string text;
};

// One side of the move: the store with the `recentId` its changes carry.
struct Side {
  DocumentStore& store;
  std::string recent_id;
};

VaultAccess access(DocumentStore& store);

StoreResult<identity::IdentityRegistryFile> registry(DocumentStore& store);
StoreResult<properties::PropertyManifest> properties(DocumentStore& store);

StoreResult<std::vector<Change>> plan(const Side& source, const Side& target,
                                      const MoveRequest& request, const SourceNote& note,
                                      std::string_view target_path,
                                      const std::optional<SemanticPlan>& semantic_plan);

StoreStatus append_sidecars(const Side& source, const Side& target, const MoveRequest& request,
                            const SourceNote& note,
                            const std::optional<SemanticPlan>& semantic_plan,
                            std::vector<Change>& changes, std::vector<ReadGuard>& guards);

// Every after-image fits the staging read-back budget; else too-large with
// the change's path, before anything of the move is written.
StoreStatus check_staging_budget(const std::vector<Change>& changes);

}  // namespace ostrel::kb::cross_vault_move::metadata
