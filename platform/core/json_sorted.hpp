#pragma once
// A record built in declared field order (OrderedJson) as the byte-sorted
// value (Json) that is hashed, compared or kept in a canonical record.
#include "platform/core/json.hpp"

namespace ostrel::core {

Json to_sorted(const OrderedJson& value);

}  // namespace ostrel::core
