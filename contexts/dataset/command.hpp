#pragma once
// The answer of DatasetStore::command once the change is committed.
#include <optional>

#include "contexts/dataset/snapshot.hpp"

namespace ostrel::dataset {

struct CommandResult {
  // The dataset after the commit, built from the committed state; its
  // lastImport holds the operation's result value. Missing only when the
  // catalog could not be read after the commit: the change is stored all
  // the same, and a retry would repeat it, so the caller must not retry.
  std::optional<Snapshot> snapshot;
  // Why the snapshot is missing; set exactly when it is.
  std::optional<DatasetError> snapshot_error;
};

}  // namespace ostrel::dataset
