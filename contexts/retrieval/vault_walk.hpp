#pragma once
// Walks over a vault's Markdown files: the source snapshot that decides
// whether a stored index still matches, and the documents a rebuild indexes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/retrieval/index_metadata.hpp"
#include "contexts/retrieval/vault_source.hpp"

namespace ostrel::retrieval {

struct ScannedDocument {
  SourceStamp stamp;
  std::string rel_path;
  std::string name;
  std::string text;
};

// The name, lower-cased, ends with ".md" or ".markdown".
bool is_markdown_name(std::string_view name);
// "target" or "node_modules", ASCII letters folded.
bool is_excluded_folder_name(std::string_view name);

SourceStamp source_stamp(std::string_view rel_path, std::optional<std::uint64_t> byte_size,
                         std::optional<std::uint64_t> modified_ms, std::string_view text);

// Sorted by relPath; none when `is_current` turned false.
StoreResult<std::optional<std::vector<SourceStamp>>> scan_source_snapshot(
    VaultSource& source, const IsCurrent& is_current);
// From a folder (none: the root); the start folder is listed whatever its name.
StoreResult<std::optional<std::vector<ScannedDocument>>> scan_documents_from(
    VaultSource& source, std::optional<std::string_view> start, const IsCurrent& is_current);

}  // namespace ostrel::retrieval
