#pragma once
// The checks every property manifest passes, with their limits and
// messages. Pure functions of their arguments and the built-in catalog.
// Every failure is config-corrupt with its message and no path.
#include <span>
#include <string_view>

#include "contexts/knowledge-base/properties/property_model.hpp"

namespace ostrel::kb::properties {

inline constexpr std::size_t kMaxDocuments = 50'000;
inline constexpr std::size_t kMaxCustomDefinitions = 500;
inline constexpr std::size_t kMaxValues = 600;
inline constexpr std::size_t kMaxPinned = 2;
inline constexpr std::size_t kMaxOrder = 600;

// The config-corrupt error with `message` and no path.
StoreError invalid(std::string_view message);

StoreStatus validate_definition(const PropertyField& field);
StoreStatus validate_value(const PropertyField& field, const Value& value);
StoreStatus validate_foreign(const ValueMap& foreign, std::span<const PropertyField> definitions);

// A year, year-month or year-month-day.
bool date_valid(std::string_view text);
// Date, "T", time with seconds, optional fraction, zone.
bool instant_valid(std::string_view text);
// Field keys: 1-80 bytes, an ASCII letter first, then letters, digits, "_"
// and "-"; not reserved, not "ostrel_"-prefixed.
bool safe_key(std::string_view key);
// Foreign front-matter keys: 1-120 bytes, no control, white space or YAML
// indicator characters, not reserved; also never "<<" nor beginning with
// "-" or "~", which front matter would read as a merge key, a list item or
// null.
bool safe_foreign_key(std::string_view key);
// A UUID in any accepted text form and version.
bool uuid_text(std::string_view text);

}  // namespace ostrel::kb::properties
