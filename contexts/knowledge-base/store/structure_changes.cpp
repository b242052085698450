// What a structural operation tells the listeners, built from what it did.
#include "contexts/knowledge-base/store/structure_changes.hpp"

#include "contexts/knowledge-base/store/store_state.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "platform/core/invariant.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb {

StoreChange path_change(StoreChange::Kind kind, std::string_view rel_path) {
  StoreChange change;
  change.kind = kind;
  change.rel_path = std::string(rel_path);
  return change;
}

std::vector<std::optional<std::string>> identities_of(Held& held,
                                                      const std::vector<CopiedFile>& files) {
  std::vector<std::optional<std::string>> ids;
  ids.reserve(files.size());
  // One slot per file in the same order, empty where the registry tracks nothing at that path, so
  // that ids and files pair up by index alone.
  for (const auto& file : files) ids.push_back(held.data.identity.id_at(file.rel_path));
  return ids;
}

StoreChange handed_on(StoreChange::Kind kind, std::string_view rel_path,
                      std::vector<CopiedFile>& files,
                      const std::vector<std::optional<std::string>>& ids) {
  OSTREL_ASSERT(ids.size() == files.size());
  StoreChange change = path_change(kind, rel_path);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& file = files[i];
    const auto text = as_text(file.bytes);
    // `kept` is tested on its own because a file named without its bytes carries an empty array,
    // and empty text is valid UTF-8: without the test, listeners would take the file for an empty
    // document.
    if (ids[i] && file.kept && core::is_valid_utf8(text)) {
      change.texts.push_back(ChangedText{*ids[i], file.rel_path, std::string(text)});
    } else {
      // The path is moved out of the caller's vector, so `files` cannot be read for its paths
      // after this call.
      change.unheld.push_back(std::move(file.rel_path));
    }
  }
  return change;
}

}  // namespace ostrel::kb
