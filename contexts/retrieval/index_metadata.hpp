#pragma once
// "ostrel-index.json": which vault, and which state of its Markdown files,
// an index was built from. The index is opened only while both still match.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::retrieval {

inline constexpr std::uint32_t kIndexMetadataVersion = 3;
inline constexpr std::string_view kIndexMetadataFile = "ostrel-index.json";

struct SourceStamp {
  std::string rel_path;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::uint64_t> modified_ms;
  std::string content_sha256;
  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

struct IndexMetadata {
  std::uint32_t version = kIndexMetadataVersion;
  std::string vault_instance_id;
  std::vector<SourceStamp> source_snapshot;
};

// Compact, keys in declared order, absent size or time as null.
std::string encode_metadata(const IndexMetadata& metadata);
// Unknown keys ignored; a repeated key, a wrong type or trailing text refused.
core::Result<IndexMetadata> parse_metadata(std::string_view text);

}  // namespace ostrel::retrieval
