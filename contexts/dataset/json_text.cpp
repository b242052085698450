/*
 * Builds compact JSON in one string, where a failed piece clears ok and leaves the call chain
 * going.
 */
#include "contexts/dataset/json_text.hpp"

#include <exception>

namespace ostrel::dataset {

JsonText::JsonText() : serializer_(nlohmann::detail::output_adapter<char>(out), ' ') {}

JsonText& JsonText::key(std::string_view name) {
  str(name);
  out += ':';
  return *this;
}

JsonText& JsonText::str(std::string_view text) {
  if (!core::append_json_string(out, text)) ok = false;
  return *this;
}

JsonText& JsonText::value(const core::Json& v) {
  try {
    serializer_.dump(v, false, false, 0);
  } catch (const std::exception&) {
    // The throw can leave part of the value in out.
    ok = false;
  }
  return *this;
}

}  // namespace ostrel::dataset
