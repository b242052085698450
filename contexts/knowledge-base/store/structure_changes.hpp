#pragma once
// The change records the structural operations hand the listeners
// (store_changes.hpp), built from what the operation did. Included only by
// the store's own sources.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/store/duplicate.hpp"
#include "contexts/knowledge-base/store/store_changes.hpp"
#include "contexts/knowledge-base/store/store_notices.hpp"
#include "contexts/knowledge-base/store/store_state.hpp"

namespace ostrel::kb {

// A change of `kind` at one path, nothing handed on.
StoreChange path_change(StoreChange::Kind kind, std::string_view rel_path);

// The identities of the files an operation read, looked up under its hold.
std::vector<std::optional<std::string>> identities_of(Held& held,
                                                      const std::vector<CopiedFile>& files);

// The files a duplicate or a restore read, split into the texts handed on
// (an identity and UTF-8 text) and the paths that are not; `ids` is
// identities_of(files).
StoreChange handed_on(StoreChange::Kind kind, std::string_view rel_path,
                      std::vector<CopiedFile>& files,
                      const std::vector<std::optional<std::string>>& ids);

// `op(held, &files)` as one operation on the store's data (with_held);
// once it succeeded, the files it read are told as `kind` at the receipt's
// path, with the identities looked up under the same hold, so no listener
// reads them back.
template <class Op>
auto with_files_handed_on(StoreState& state, StoreHold* hold, StoreChange::Kind kind, Op&& op) {
  std::vector<CopiedFile> files;
  std::vector<std::optional<std::string>> ids;
  auto receipt = with_held(state, hold, [&](Held& held) {
    auto made = op(held, &files);
    if (made) ids = identities_of(held, files);
    return made;
  });
  if (receipt) StoreNotices(state, hold).post(handed_on(kind, receipt->rel_path, files, ids));
  return receipt;
}

}  // namespace ostrel::kb
