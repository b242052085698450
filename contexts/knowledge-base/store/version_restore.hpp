#pragma once
// What a text restore answers: the save's outcome, the document as read
// back after a written restore, and the history warning of this restore.
#include <optional>
#include <string>

#include "contexts/knowledge-base/store/store_records.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

struct DocumentVersionRestore {
  WriteOutcome write;
  // Present only when the read-back hashed to the written afterHash.
  std::optional<VaultDocumentContent> content;
  std::optional<std::string> history_warning;

  core::OrderedJson to_json() const {
    core::OrderedJson out;
    out["write"] = write.to_json();
    out["content"] = content ? content->to_json() : core::OrderedJson(nullptr);
    out["historyWarning"] =
        history_warning ? core::OrderedJson(*history_warning) : core::OrderedJson(nullptr);
    return out;
  }
};

}  // namespace ostrel::kb
