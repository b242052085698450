#pragma once
// TabraSourceSnapshot: what a document task is told about its source, built
// anew for every request from a reader session: the whole file, its digest
// and revision hint, and for Markdown the stored revision draft. Two
// snapshots show the same source when document id, revision hint and
// content digest agree byte for byte. The reader builds it and the task
// steps hold it, so the value lives with the ports, which include no area.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/json.hpp"

namespace ostrel::desktop {

// The largest source a task takes: 6 MiB.
inline constexpr std::uint64_t kTabraSourceLimit = 6'291'456;

struct TabraSourceSnapshot {
  std::string document_id;
  std::string format;  // "docx" or "md"
  std::optional<core::Json> markdown_draft;
  std::optional<std::string> markdown_draft_token;
  std::string revision_hint;
  std::string content_digest;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::vector<std::uint8_t> bytes;

  // The host's form: camelCase keys (sorted, as the value map keeps them),
  // the draft keys only when there is a draft, bytes as numbers.
  core::Json to_json() const;
};

bool same_tabra_source(const TabraSourceSnapshot& a, const TabraSourceSnapshot& b);

}  // namespace ostrel::desktop
