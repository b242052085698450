#pragma once
// Appends compact JSON to one string, for writers that build large texts
// (listings of ten thousand records, dataset states of tens of megabytes)
// without a value tree in between. The bytes are exactly those of
// dump_compact over the same value: strings go through the shared escaper
// (JSON.stringify's form, which is nlohmann's for valid UTF-8), numbers and
// other values through nlohmann's own serializer ("3.0" stays "3.0"). A
// string that is not UTF-8 clears `ok`; the text is then unusable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"

namespace ostrel::core {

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
  JsonText& u64(std::uint64_t v);
  JsonText& i64(std::int64_t v);
  // A finite double as nlohmann writes it; a non-finite one as null, as
  // nlohmann does.
  JsonText& number(double v);
  JsonText& value(const Json& v);
  // "," before every item but the first of a list or object.
  JsonText& separator(bool& first) {
    if (!first) out += ',';
    first = false;
    return *this;
  }

 private:
  nlohmann::detail::serializer<Json> serializer_;
};

}  // namespace ostrel::core
