#pragma once
// The compiled text of the built-in property catalog (34 fields, 8 type
// profiles, in their fixed order).
#include <string_view>

namespace ostrel::kb::properties {

std::string_view catalog_text();

}  // namespace ostrel::kb::properties
