#pragma once
// Small pure predicates over JSON values shared by the checks of the
// "runvale-desktop/v1" line protocol: exact key sets, the authority-key scan,
// identifier and revision forms, and the record checkers for input parts,
// skill references, context candidates, scopes and publications. None of
// them copies the value or says why it failed. Lengths are UTF-8 bytes.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/core/json_fwd.hpp"

namespace ostrel::desktop::agent::protocol {

using core::Json;
using Keys = std::initializer_list<std::string_view>;

inline constexpr std::size_t kShortTextLimit = 256;
inline constexpr std::size_t kReferenceTextLimit = 512;

// An object holding every required key and no key outside both lists.
bool object_keys(const Json& value, Keys required, Keys optional = {});
// True when an authority key occurs anywhere in the value (callers refuse it).
bool renderer_authority(const Json& value);
bool is_authority_key(std::string_view key);

// A string of 1 to `limit` bytes.
bool short_text(const Json& value, std::size_t limit = kShortTextLimit);
// A string of 1 to 512 bytes without NUL, line feed or carriage return.
bool reference_text(const Json& value);
// A string of at most `limit` bytes, empty allowed.
bool bounded_string(const Json& value, std::size_t limit);
// A number written as a non-negative integer within [low, high].
bool json_integer(const Json& value, std::uint64_t low, std::uint64_t high);
bool one_of(const Json& value, Keys texts);
bool execution_profile(const Json& value);
bool pages_connector_id(const Json& value);
bool user_mcp_connector_id(const Json& value);

// UUID text with a version digit 1 to 8 and the RFC 4122 variant.
bool command(const Json& value);
// "0", or a digit 1 to 9 followed by digits.
bool decimal(const Json& value);
bool input_parts(const Json& value);
bool skill_refs(const Json& value);
bool context_candidate(const Json& value);
bool context_scope(const Json& value);
bool context_publication(const Json& value);
bool agent_preview_publication(const Json& value);

}  // namespace ostrel::desktop::agent::protocol
