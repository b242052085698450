#pragma once
// Appends compact JSON to one string: the state and snapshot writers build
// texts of tens of megabytes without a value tree in between. JSON values go
// through nlohmann's own serializer, so numbers ("3.0" stays "3.0") and
// escapes are exactly its forms. A string that is not UTF-8 clears `ok`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"

namespace ostrel::dataset {

class JsonText {
 public:
  JsonText();
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  bool ok = true;
  std::string out;

  JsonText& raw(std::string_view text) {
    out += text;
    return *this;
  }
  // A member name and its colon.
  JsonText& key(std::string_view name);
  JsonText& str(std::string_view text);
  JsonText& opt(const std::optional<std::string>& text) { return text ? str(*text) : raw("null"); }
  JsonText& boolean(bool v) { return raw(v ? "true" : "false"); }
  JsonText& u64(std::uint64_t v) { return raw(std::to_string(v)); }
  JsonText& value(const core::Json& v);
  // "," before every item but the first of a list or object.
  JsonText& separator(bool& first) {
    if (!first) out += ',';
    first = false;
    return *this;
  }

 private:
  nlohmann::detail::serializer<core::Json> serializer_;
};

}  // namespace ostrel::dataset
