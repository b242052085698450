#pragma once
// The saves of one open vault's documents as the document store makes them
// (DocumentStore's save calls go here).
//
// Each replaces the document's bytes only while the file still holds the
// bytes whose hash is `before_hash`, through a synced temporary file renamed
// over it. A conflict is an answer, not an error: the file another writer
// left stays as it is, no temporary file remains, and the conflict tells
// whether the new bytes had already been renamed into place (`committed`)
// when the change was seen. Before the first overwrite of a document its
// current bytes are kept as its first version; a failure there only sets
// the document's version warning. A save refuses while a cross-vault move
// of the vault awaits recovery. A written save tells the listeners (a text
// save hands them what it wrote), also when it failed only because the
// folder sync after its rename did: what stands on disk is told.
//
// A StoreSaves is a view of the store's state for the calls of one handle:
// made through a held handle it runs under that hold, else each call takes
// the store's lock for its own steps.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"

namespace ostrel::kb {

struct StoreState;
struct StoreHold;

class StoreSaves {
 public:
  StoreSaves(StoreState& state, StoreHold* hold) : state_(state), hold_(hold) {}

  // The editor's text save. Files that a managed editor owns (".canvas",
  // ".csv", ".xlsx", any case) are refused (permission-denied). When the
  // text changes, the property manifest's entry for the document is stamped
  // in the same journalled commit: after a crash the next save or creation
  // finishes or rolls it back; a conflict clears the journal and leaves the
  // manifest alone. At most 16 MiB.
  StoreResult<WriteOutcome> write(std::string_view stable_id, std::string_view text,
                                  std::string_view before_hash);
  // `write` for a caller that has not asked whether the store issued
  // `stable_id`: none, with nothing done, when it did not (or its state is
  // poisoned); the identity is looked up once, in the same hold as the save.
  StoreResult<std::optional<WriteOutcome>> write_if_issued(std::string_view stable_id,
                                                           std::string_view text,
                                                           std::string_view before_hash);
  // The bytes as given, without the property commit, under `budget` (over
  // it: write-failed, nothing written).
  StoreResult<WriteOutcome> commit_bytes(std::string_view stable_id,
                                         std::span<const std::uint8_t> bytes,
                                         std::string_view before_hash, std::uint64_t budget);

 private:
  StoreState& state_;
  StoreHold* hold_;
};

}  // namespace ostrel::kb
