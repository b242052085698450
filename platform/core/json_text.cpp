/*
 * Appends keys, strings, integers and whole values to `out`; failures are gathered in `ok` rather
 * than thrown, so a caller can chain calls and check once at the end.
 */
#include "platform/core/json_text.hpp"

#include <charconv>
#include <exception>

namespace ostrel::core {
namespace {

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  out.append(buffer, end);
}

}  // namespace

JsonText::JsonText() : serializer_(nlohmann::detail::output_adapter<char>(out), ' ') {}

JsonText& JsonText::key(std::string_view name) {
  str(name);
  out += ':';
  return *this;
}

JsonText& JsonText::str(std::string_view text) {
  if (!append_json_string(out, text)) ok = false;
  return *this;
}

JsonText& JsonText::u64(std::uint64_t v) {
  append_integer(out, v);
  return *this;
}

JsonText& JsonText::i64(std::int64_t v) {
  append_integer(out, v);
  return *this;
}

JsonText& JsonText::number(double v) { return value(Json(v)); }

JsonText& JsonText::value(const Json& v) {
  try {
    // What was written before a throw stays in `out`.
    serializer_.dump(v, false, false, 0);
  } catch (const std::exception&) {
    ok = false;
  }
  return *this;
}

}  // namespace ostrel::core
