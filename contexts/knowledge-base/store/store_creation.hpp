#pragma once
// The creations in one open vault as the document store makes them: new
// documents with their identities, the finish of an interrupted creation,
// and new folders (DocumentStore's creation calls go here). A creation of a
// document or a folder refuses while a cross-vault move of the vault awaits
// recovery and settles an interrupted property commit first; every call
// refuses paths inside ".ostrel" and the identity file (protected).
//
// A document's creation, written or adopted, tells the listeners with its
// text, also when it failed only because the folder sync after it did; a
// new folder tells them nothing.
//
// A StoreCreation is a view of the store's state for the calls of one
// handle: made through a held handle it runs under that hold, else each
// call takes the store's lock for its own steps.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/store/store_records.hpp"

namespace ostrel::kb {

struct StoreState;
struct StoreHold;

class StoreCreation {
 public:
  StoreCreation(StoreState& state, StoreHold* hold) : state_(state), hold_(hold) {}

  // A document at `rel_path` (at most 16 MiB) with a fresh identity, or
  // `initial_stable_id` when given (exclusive only). With `exclusive` an
  // existing file is refused (target-exists) and nothing is touched;
  // without it the existing file keeps its identity, its bytes become its
  // first version and the new bytes replace it. A creation whose identity
  // cannot be persisted removes the file again. The property audit of a new
  // document failing leaves the document and a `properties_notice`.
  StoreResult<CreateReceipt> create_with_initial_identity(
      std::string_view rel_path, std::string_view text, bool exclusive,
      std::optional<std::string> source_revision, std::optional<std::string> object_type,
      std::optional<std::string> initial_stable_id);
  StoreResult<CreateReceipt> create_bytes_with_initial_identity(
      std::string_view rel_path, std::span<const std::uint8_t> bytes, bool exclusive,
      std::optional<std::string> source_revision, std::optional<std::string> object_type,
      std::optional<std::string> initial_stable_id);
  // Finishes an exclusive creation that was interrupted after its file
  // appeared but before `stable_id` was persisted as its identity: when the
  // file at `rel_path` holds exactly the bytes hashed `expected_hash` and
  // `stable_id` names no document yet, the file takes `stable_id`. True
  // when the document now holds `stable_id`; false when no such file is
  // there.
  StoreResult<bool> adopt_interrupted_creation(std::string_view rel_path,
                                               std::string_view stable_id,
                                               std::string_view expected_hash,
                                               std::optional<std::string> object_type);
  // A new folder `name` under `parent_path` (none: the root); its path.
  StoreResult<std::string> create_folder(std::optional<std::string_view> parent_path,
                                         std::string_view name);

 private:
  StoreState& state_;
  StoreHold* hold_;
};

}  // namespace ostrel::kb
