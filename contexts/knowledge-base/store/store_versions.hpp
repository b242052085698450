#pragma once
// The saved versions of one open vault's documents as the document store
// keeps them (contexts/knowledge-base/versions/versioning.hpp): the version
// store's operations under the store's lock, each after the move fence and
// the check that the identity is registered. Records clear the document's
// version warning when they succeed; the warnings are kept in memory.
// DocumentStore's version calls go here; its checkpoint and restores are
// composed of these and of its own reads and saves.
//
// A StoreVersions is a view of the store's state for the calls of one
// handle: made through a held handle it runs under that hold, else each
// call takes the store's lock for its own steps.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"

namespace ostrel::kb {

struct StoreState;
struct StoreHold;

class StoreVersions {
 public:
  StoreVersions(StoreState& state, StoreHold* hold) : state_(state), hold_(hold) {}

  StoreResult<std::vector<versions::DocumentVersion>> versions(std::string_view stable_id);
  StoreResult<versions::DocumentVersionList> list_versions(std::string_view stable_id);
  std::optional<std::string> version_warning(std::string_view stable_id);
  void version_warning(std::string_view stable_id, std::optional<std::string> warning);
  StoreResult<std::optional<versions::DocumentVersion>> record_version(
      std::string_view stable_id, std::span<const std::uint8_t> bytes,
      versions::VersionSource source);
  StoreResult<versions::DocumentVersionBytes> read_version_bytes(std::string_view stable_id,
                                                                 std::string_view version_id);
  StoreResult<versions::DocumentVersionContent> read_version(std::string_view stable_id,
                                                             std::string_view version_id);
  StoreStatus pin_version(std::string_view stable_id, std::string_view version_id, bool pinned);
  // The save path's baseline, for callers that write bytes themselves.
  void establish_binary_version_baseline(std::string_view stable_id,
                                         std::string_view expected_hash);

 private:
  StoreState& state_;
  StoreHold* hold_;
};

}  // namespace ostrel::kb
