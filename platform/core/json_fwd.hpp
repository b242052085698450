#pragma once
// The JSON value types by name only, for headers that pass them by reference
// or declare functions over them. Code that builds, reads or parses values
// includes platform/core/json.hpp.
#include <nlohmann/json_fwd.hpp>

namespace ostrel::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace ostrel::core
