#pragma once
// The structural check of a canvas document before it is committed: JSON
// whose top level holds "nodes" and "edges" arrays, every element with a
// non-empty text "id" unique across both, nodes with a text "type" and
// finite numeric "x", "y", "width", "height", edges with text "fromNode"
// and "toNode". Node types, geometry and references are not interpreted.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::kb::file_editors {

inline constexpr std::string_view kScopeDenied = "knowledge_file_editor_scope_denied";
inline constexpr std::string_view kDuplicateId = "read-only-document:duplicate-id";

// Nothing, or "read-only-document:duplicate-id" for a repeated id (ids are
// checked over every element before any other field), or
// "knowledge_file_editor_scope_denied" for every other defect.
core::Status<std::string> validate_canvas_candidate(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::kb::file_editors
