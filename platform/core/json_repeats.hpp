#pragma once
// Where a JSON text repeats an object key: the key and, when it stands deeper
// than a top-level object's own members, the name of the top-level member
// whose value holds it. parse_json refuses any repeat as the whole text's
// failure; this lets the reader of one member (a record's decoder) report a
// repeat inside that member in its own words instead. Keys are named, never
// values.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

struct RepeatedKey {
  std::string key;
  // The top-level member holding the repeat; none when the repeat is among
  // a top-level object's own members or the text is not an object.
  std::optional<std::string> within;
};

// The first repeated key of `text` in document order. None when no key
// repeats before the text ends, stops being JSON or nests deeper than the
// parser's limit.
std::optional<RepeatedKey> find_repeated_key(std::string_view text);

}  // namespace ostrel::core
