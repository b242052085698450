#pragma once
// The agent's tool catalog in a "model.open" payload: proof that it is the
// catalog its revision names, bounds on every tool's parameter schema, the
// selected tools rendered as chat-completions function tools, and the
// mapping between catalog names and the names a provider accepts.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "providers/model-engine/model_code.hpp"

namespace ostrel::models {

inline constexpr std::size_t kMaxToolDefinitions = 256;
inline constexpr std::size_t kMaxCatalogBytes = 4'194'304;
inline constexpr std::size_t kMaxSchemaProperties = 4'096;
inline constexpr std::size_t kMaxSchemaDepth = 32;
inline constexpr std::size_t kMaxMcpSchemaBytes = 32'768;
inline constexpr std::size_t kMaxMcpSchemaValues = 8'192;

struct DynamicTools {
  core::Json tools = core::Json::array();  // function tools for the body
  std::set<std::string> selected;
};

// Checks `toolDefinitions`, `toolCatalogRevision` and `tools` of a payload.
core::Result<DynamicTools, Code> dynamic_tools(const core::Json& payload);

// SHA-256 of the canonical compact text of `value`, 64 lower-case digits.
core::Result<std::string, Code> catalog_revision(const core::Json& value);

// The name itself when it is 1 to 64 ASCII letters, digits, "_" or "-";
// otherwise a stable derived name of at most 63 characters.
std::string provider_tool_name(std::string_view name);

// Maps streamed provider tool names in `chunk` back to catalog names.
core::Status<Code> restore_tool_names(core::Json& chunk, const core::Json& tools);

bool is_mcp_tool_version(std::string_view version);

// The schema subset of non-MCP tools, at `depth`, adding to `properties`.
core::Status<Code> subset_schema(const core::Json& schema, std::size_t depth,
                                 std::size_t& properties);
// The JSON Schema rules of MCP tools, adding to `properties`.
core::Status<Code> mcp_model_schema(const core::Json& schema, std::size_t& properties);

}  // namespace ostrel::models
